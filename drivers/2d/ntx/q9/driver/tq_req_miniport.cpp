// Requests the miniport or the video BIOS serves: buffers passed through, single values, bus settings,
// the BIOS option list, the black box and user events.
#include <cstring>
#include <iterator>

#include "tq_drawcalls.h"
#include "tq_driver.h"
#include "tq_shadow.h"
#include "tq_request.h"
#include "win/mm.h"

namespace {

// The plain pass-through requests: the payload in and the output out, each held to what the miniport's
// request takes (0: the caller's whole output).
struct MiniportBlock {
  ULONG ulCode, ulIoctl, cjIn, cjOut;
};
constexpr MiniportBlock kBlocks[] = {
    // The message header the miniport takes whole; the reply's length is the header's capacity plus its
    // header, which the miniport holds to the output's size.
    {DRVREQ_MINIPORT_BLOCK32, IOCTL_MP_GET_MESSAGE, sizeof(MP_MESSAGE), 0},
    {DRVREQ_MINIPORT_BLOCK192, IOCTL_MP_CAIL_I2C_TRANSFER, 192, 192},
    {DRVREQ_MINIPORT_BLOCK64, IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, sizeof(MP_NORTHBRIDGE_OPTIONS),
     sizeof(MP_NORTHBRIDGE_OPTIONS)},
    // The miniport's record and reply, nothing past them.
    {DRVREQ_MINIPORT_BLOCK576, IOCTL_MP_COMPARE_ADAPTERS, MP_COMPARE_ADAPTERS_BYTES, 8},
};
static_assert(sizeof(MP_MESSAGE) == 32, "the miniport's message header");
static_assert(DRVREQ_ADAPTER_CONFIG_SIZE == sizeof(MP_BUS_CAPS), "the miniport's bus-settings record");

// The video BIOS's option list: 8 << bit for each bit of its option byte (CL); its current choice (CH)
// is the bit it was last set to.
constexpr ULONG kBiosOptionFunction = 0xA08B, kBiosOptionQuery = 0x9000, kBiosOptionSet = 0x9100;
struct BiosOptions {
  ULONG cValues = 0;
  ULONG aulValue[8] = {};
  ULONG iCurrent = 0;
};
bool QueryBiosOptions(PDEV* p, BiosOptions* o) {
  MP_VIDEO_BIOS_CALL call{};
  call.usAx = kBiosOptionFunction;
  call.usBx = kBiosOptionQuery;
  if (!bCallVideoBios(p, &call)) return false;
  const ULONG offered = call.usCx & 0xFF, current = (call.usCx >> 8) & 0xFF;
  if (((call.usAx >> 8) & 0xFF) != 0 || offered == 0) return false;
  for (ULONG i = 0; i < 8; ++i) {
    if (!(offered & (1u << i))) continue;
    // The current choice is the bit the set wrote: its entry is current << 3.
    if ((8u << i) == (current << 3)) o->iCurrent = o->cValues;
    o->aulValue[o->cValues++] = 8u << i;
  }
  return true;
}

ULONG BiosOptionList(PDEV* p, PVOID pvOut) {
  BiosOptions o;
  if (!QueryBiosOptions(p, &o)) return 2;
  std::memset(pvOut, 0, DRVREQ_BIOS_LIST_SIZE);
  ReqSetDword(pvOut, 0, DRVREQ_BIOS_LIST_SIZE);
  ReqSetDword(pvOut, 1, 6);
  ReqSetDword(pvOut, 3, o.iCurrent);
  ReqSetDword(pvOut, 4, o.cValues);
  for (ULONG i = 0; i < o.cValues; ++i) ReqSetDword(pvOut, DRVREQ_BIOS_LIST_FIRST + i, o.aulValue[i]);
  return 0;
}

ULONG SetBiosOption(PDEV* p, PVOID pvIn, PVOID pvOut) {
  BiosOptions o;
  ULONG status = 2;
  const ULONG chosen = ReqDword(pvIn, 3), count = ReqDword(pvIn, 4);
  if (QueryBiosOptions(p, &o) && count == o.cValues && chosen < o.cValues) {
    MP_VIDEO_BIOS_CALL call{};
    call.usAx = kBiosOptionFunction;
    call.usBx = kBiosOptionSet;
    call.usCx = static_cast<USHORT>(o.aulValue[chosen] >> 3);
    if (bCallVideoBios(p, &call) && ((call.usAx >> 8) & 0xFF) == 0) status = 0;
  }
  ReqSetDword(pvOut, 0, 8);
  ReqSetDword(pvOut, 1, status);
  return status;
}

// New bus settings: the miniport takes the record; unless it says nothing changed (third dword 0), the
// memory manager re-places its ring and buffers, and the driver reads its option words again and keeps
// the engine's read-back and (on the 3D-module generation) the module's transfers off.
constexpr ULONG kSharedNoIdleBeforeFlush = 0x100000;  // adapter flag word: the re-placement's answer bit 0
constexpr ULONG kOpt1AfterBusChange = 0x40000000, kOpt1AfterBusChange3D = 0xC00;
ULONG SetAdapterConfig(PDEV* p, PVOID pvIn, PVOID pvOut) {
  MP_BUS_CAPS caps;
  std::memcpy(&caps, pvIn, sizeof caps);
  ULONG reply = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_SET_BUS_CAPS, &caps, sizeof caps, &reply, sizeof reply)) return 1;
  ReqSetDword(pvOut, 0, 8);
  ReqSetDword(pvOut, 1, reply);
  if (caps.ulValue == 0) return 0;
  QS_RECONFIGURE_REQUEST q{};
  q.ulSize = QS_RECONFIGURE_REQUEST_SIZE;
  q.pDevice = pMmDevice(p);
  q.pClient = p->hMemClient;
  q.flAvailability = p->pAdapter ? p->pAdapter->ulBusFlags : 0;
  MmService<PFN_QS_RECONFIGURE_BUFFERS>(CMMQS_ID_QS_RECONFIGURE_BUFFERS)(&q);
  if (p->pAdapter) {
    if (q.ulResult & 1)
      p->pAdapter->ulFlags |= kSharedNoIdleBeforeFlush;
    else
      p->pAdapter->ulFlags &= ~kSharedNoIdleBeforeFlush;
  }
  bQueryAdapterFlags(p);
  p->aflDriverOptions[0] |= kOpt1AfterBusChange;
  if (ulCap(p, 4) & CAP4_MODULE_3D) p->aflDriverOptions[0] |= kOpt1AfterBusChange3D;
  return 0;
}

}  // namespace

TQ_BEGIN_NAMES

ULONG ulReqMiniportBlock(PDEV* p, const DRVREQ_CALL& rq) {
  for (const MiniportBlock& b : kBlocks)
    if (b.ulCode == rq.ulCode)
      return bMiniportRequest(p->hDriver, b.ulIoctl, rq.pvIn, b.cjIn, rq.pvOut, b.cjOut ? b.cjOut : rq.cjOut) ? 0 : 1;
  return 2;
}

ULONG ulReqMiniportValue(PDEV* p, const DRVREQ_CALL& rq) {
  DRVREQ_MINIPORT_VALUE_REQUEST in;
  std::memcpy(&in, rq.pvIn, sizeof in);
  const ULONG sub = in.ulSubCode;
  if (sub == DRVREQ_VALUE_VIEW_FLAGS) {
    if (!rq.pvOut) return 6;
    if (rq.cjOut < DRVREQ_MINIPORT_VALUE_SIZE) return 4;
    ULONG flags = 0, returned = 0;
    const BOOL ok =
        bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_VIEW_FLAGS, nullptr, 0, &flags, sizeof flags, &returned) &&
        returned >= sizeof flags;
    std::memset(rq.pvOut, 0, DRVREQ_MINIPORT_VALUE_SIZE);
    ReqSetDword(rq.pvOut, 0, DRVREQ_MINIPORT_VALUE_SIZE);
    ReqSetDword(rq.pvOut, 1, DRVREQ_VALUE_VIEW_FLAGS);
    ReqSetDword(rq.pvOut, 2, ok ? flags : 0);
    return ok ? 0 : 1;
  }
  if (sub == DRVREQ_VALUE_GAME_GAMMA) {
    ULONG value = in.ulValue;
    return bMiniportRequest(p->hDriver, IOCTL_MP_SET_GAME_GAMMA, &value, sizeof value, nullptr, 0) ? 0 : 1;
  }
  return 1;
}

// The capability strings go after the output's first dword, which is the caller's.
ULONG ulReqMiniportRead(PDEV* p, const DRVREQ_CALL& rq) {
  return bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_CAPABILITY_STRINGS, nullptr, 0, static_cast<BYTE*>(rq.pvOut) + 4,
                          rq.cjOut - 4)
             ? 0
             : 1;
}

ULONG ulReqMiniportNotify(PDEV* p, const DRVREQ_CALL&) {
  return bMiniportRequest(p->hDriver, IOCTL_MP_WRITE_3D_DEFAULTS, nullptr, 0, nullptr, 0) ? 0 : 1;
}

// A client's event signalled (on) or released (off).
ULONG ulReqClientState(PDEV* p, const DRVREQ_CALL& rq) {
  const bool on = rq.ulCode == DRVREQ_MINIPORT_STATE_ON;
  DRVREQ_CLIENT_STATE_REQUEST in;
  std::memcpy(&in, rq.pvIn, sizeof in);
  MP_CLIENT_EVENT_REQUEST r{nullptr, in.ulClientId, on ? 1u : 0u};
  const BOOL ok = bMiniportRequest(p->hDriver, on ? IOCTL_MP_SET_CLIENT_EVENT : IOCTL_MP_REGISTER_EVENT, &r,
                                   MP_CLIENT_EVENT_REQUEST_SIZE, nullptr, 0);
  return ok ? 0 : (on ? 7 : 1);
}

ULONG ulReqGetAdapterConfig(PDEV* p, const DRVREQ_CALL& rq) {
  return bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_BUS_CAPS_REQUEST, nullptr, 0, rq.pvOut, DRVREQ_ADAPTER_CONFIG_SIZE)
             ? 0
             : 1;
}

ULONG ulReqSetAdapterConfig(PDEV* p, const DRVREQ_CALL& rq) { return SetAdapterConfig(p, rq.pvIn, rq.pvOut); }

ULONG ulReqBiosOptionList(PDEV* p, const DRVREQ_CALL& rq) { return BiosOptionList(p, rq.pvOut); }

// The choice must come in a whole list record with bit 0 of its third dword set.
ULONG ulReqBiosChoiceFields(ULONG, const void* pvIn) {
  return ReqDword(pvIn, 0) < DRVREQ_BIOS_LIST_SIZE || !(ReqDword(pvIn, 2) & 1) ? 2 : 0;
}

ULONG ulReqSetBiosOption(PDEV* p, const DRVREQ_CALL& rq) { return SetBiosOption(p, rq.pvIn, rq.pvOut); }

ULONG ulReqMiniportTable(PDEV* p, const DRVREQ_CALL& rq) {
  BYTE* out = static_cast<BYTE*>(rq.pvOut);
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_FETCH_BLACK_BOX, nullptr, 0, out + DRVREQ_MINIPORT_TABLE_HEAD,
                        DRVREQ_MINIPORT_TABLE_BOX))
    return 1;
  // The strap on which the mode set switches OpenGL off (register 7 bit 29, chips that carry it).
  const bool strap = !(ulCap(p, 4) & 0x10) && p->pulRegisters && (ulReadRegister(p, 0x1C) & 0x20000000);
  std::memset(out, 0, DRVREQ_MINIPORT_TABLE_HEAD);
  ReqSetDword(out, 0, DRVREQ_MINIPORT_TABLE_SIZE);
  ReqSetDword(out, 1, strap ? 3 : 2);
  ReqSetDword(out, 2, strap ? 1 : 0);
  return 0;
}

// A user event registered with the miniport: as a client event of its id, or as an interrupt client. On
// engines from the second generation on the caller's handle is mapped first (and unmapped again when
// the registration does not happen).
ULONG ulReqRegisterEvent(PDEV* p, const DRVREQ_CALL& rq) {
  PVOID pvIn = rq.pvIn;
  DRVREQ_EVENT_REGISTRATION r;
  std::memcpy(&r, pvIn, sizeof r);
  // The controllers' vertical-blank sources are not this request's: the miniport hands such a source to one
  // client at a time, and the rotation worker wakes on it. A program that took it would silence the worker
  // (and its later starts), so programs are refused them.
  const bool interrupt = r.ulKind == 2 || r.ulKind == 64;
  if (rq.bFromUser && interrupt && (r.ulSourceId == WORKER_IRQ_CONTROLLER_1 || r.ulSourceId == WORKER_IRQ_CONTROLLER_2))
    return 2;
  const bool mapped = ulOsVersion >= TQ_OS_XP;
  PVOID ev = mapped ? static_cast<PVOID>(EngMapEvent(p->hdev, r.hEvent, nullptr, nullptr, nullptr)) : r.hEvent;
  if (!ev) return 2;
  BOOL ok = FALSE;
  switch (r.ulKind) {
    case 1:
    case 16:
    case 32:
    case 128:
    case 256: {
      MP_CLIENT_EVENT_REQUEST q{ev, r.ulKind, 1};
      ok = bMiniportRequest(p->hDriver, IOCTL_MP_REGISTER_EVENT, &q, MP_CLIENT_EVENT_REQUEST_SIZE, nullptr, 0);
      break;
    }
    case 2:
    case 64: {
      // The last field names an engine event for the controllers' vertical-blank sources only: none here.
      MP_INTERRUPT_CLIENT_REQUEST q{r.ulKind, ev, r.ulSourceId, r.flFlags, nullptr};
      ok = bMiniportRequest(p->hDriver, IOCTL_MP_REGISTER_INTERRUPT_CLIENT, &q, MP_INTERRUPT_CLIENT_REQUEST_SIZE,
                            nullptr, 0);
      break;
    }
    default: break;
  }
  if (!ok && mapped) EngUnmapEvent(static_cast<PEVENT>(ev));
  return ok ? 0 : 1;
}

TQ_END_NAMES
