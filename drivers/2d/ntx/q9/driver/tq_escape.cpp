// The escape door: DrvEscape with its two lock forms, and the dispatcher that GDI, the outside modules and
// the memory-manager module all reach. Buffer checks come before any work; a refused escape writes nothing.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <iterator>

#include "tq_driver.h"
#include "tq_draw2.h"
#include "tq_escape.h"
#include "tq_events.h"
#include "tq_capture_ogl.h"
#include "tq_module3d.h"
#include "tq_oglclient.h"
#include "tq_pointer.h"
#include "win/mm.h"
#include "tq_shadow.h"
#include "drv_requests.h"

namespace {

ULONG Option(const PDEV* p, unsigned n) { return p->aflDriverOptions[n - 1]; }  // option words 1..4
BOOL OpenGlOff(const PDEV* p) { return (Option(p, 4) & 0x1000) != 0; }
BOOL Split(const PDEV* p) { return (p->flStatus & (PDEV_SPLIT_COLUMNS | PDEV_SPLIT_ROWS)) != 0; }

ULONG Dword(const void* pv, ULONG i) {
  ULONG v;
  std::memcpy(&v, static_cast<const BYTE*>(pv) + 4 * i, sizeof v);
  return v;
}
void SetDword(void* pv, ULONG i, ULONG v) { std::memcpy(static_cast<BYTE*>(pv) + 4 * i, &v, sizeof v); }

// A register request's dword indices [first, first + count) inside the register block (no wrap).
bool RegistersInBlock(ULONG first, ULONG count) {
  return first < DRVREQ_REGISTER_BLOCK_DWORDS && count <= DRVREQ_REGISTER_BLOCK_DWORDS - first;
}
// On the 3D-module generation the requests go through the controller's register access (index/data
// pair for the registers that need it); a read of the engine's status waits for the engine first.
constexpr ULONG kRequestIdleRegister = 4102;
ULONG ReadRequestRegister(PDEV* p, ULONG index) {
  if (!(ulCap(p, 4) & 0x8)) return READ_REGISTER_ULONG(&p->pulRegisters[index]);
  if (index == kRequestIdleRegister) vWaitEngineIdle(p);
  return ulReadRegister(p, index * 4);
}
void WriteRequestRegister(PDEV* p, ULONG index, ULONG value) {
  if (!(ulCap(p, 4) & 0x8)) WRITE_REGISTER_ULONG(&p->pulRegisters[index], value);
  else vWriteRegister(p, index * 4, value);
}

ULONG QuerySupport(const PDEV* p, ULONG cjIn, PVOID pvIn) {
  if (!pvIn || cjIn < 4) return 122;
#ifdef TQ_BOARD_BUILD
  // A board of an array: the array's escapes belong to the spanning device, OpenGL is always off.
  (void)p;
  switch (Dword(pvIn, 0)) {
    case ESC_QUERYESCSUPPORT:
    case ESC_SET_POWER_STATE:
    case ESC_WNDOBJ_SETUP:
    case ESC_PRIVATE_REQUEST:
    case ESC_DRIVER_PRESENT:
      return 1;
    case ESC_OPENGL_CMD:
    case ESC_OPENGL_GETINFO:
      return static_cast<ULONG>(-1);
    default:
      return 0;
  }
#endif
  switch (Dword(pvIn, 0)) {
    case ESC_QUERYESCSUPPORT:
    case ESC_GET_ARRAY_CONFIG:
    case ESC_SET_ARRAY_CONFIG:
    case ESC_SET_POWER_STATE:
    case ESC_WNDOBJ_SETUP:
    case ESC_PRIVATE_REQUEST:
    case ESC_DRIVER_PRESENT:
      return 1;
    case ESC_SPAN_LAYOUT:
      return Split(p) ? 1 : 0;
    case ESC_OPENGL_CMD:
    case ESC_OPENGL_GETINFO:
      return OpenGlOff(p) ? static_cast<ULONG>(-1) : 1;
    default:
      return 0;
  }
}

[[maybe_unused]] ULONG SpanLayout(const PDEV* p, ULONG cjOut, PVOID pvOut) {
  if (!Split(p) || !pvOut || cjOut < sizeof(SPAN_LAYOUT)) return 0;
  SPAN_LAYOUT s{};
  s.cxDesktop = p->cxScreen;
  s.cyDesktop = p->cyScreen;
  const BOOL bColumns = (p->flStatus & PDEV_SPLIT_COLUMNS) != 0;
  s.cxTile = bColumns ? p->cxScreen / 2 : p->cxScreen;
  s.cyTile = bColumns ? p->cyScreen : p->cyScreen / 2;
  s.cjPixel = p->cjPixel;
  s.cColumns = bColumns ? 2 : 1;
  s.cRows = bColumns ? 1 : 2;
  s.ulOne = 1;
  s.ulRefresh = p->ulRefresh;
  std::memcpy(pvOut, &s, sizeof s);
  return 1;
}

[[maybe_unused]] ULONG OpenGlGetInfo(const PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (OpenGlOff(p) || !pvIn || cjIn < 4 || Dword(pvIn, 0) != 0 || !pvOut || cjOut < OPENGL_GETINFO_BYTES) return 0;
  static const WCHAR kName[9] = {'T', 'O', 'R', 'Q', 'U', 'I', 'N', 'E', 0};
  SetDword(pvOut, 0, 2);
  SetDword(pvOut, 1, 1);
  std::memcpy(static_cast<BYTE*>(pvOut) + 8, kName, sizeof kName);
  return 1;
}

// Screen format for the OpenGL driver: 1 8 bpp, 2 5-5-5, 3 5-6-5, 4 24 bpp, 5 32 bpp, 0 any other.
ULONG ScreenFormat(const PDEV* p) {
  switch (p->ulFormat) {
    case 3:
      return 1;
    case 4:
      return p->aflMask[0] == 0x7C00 ? 2 : 3;
    case 5:
      return 4;
    case 6:
      return 5;
    default:
      return 0;
  }
}

[[maybe_unused]] ULONG OpenGlCmd(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (!(p->flStatus & PDEV_HW_USABLE) || OpenGlOff(p) || !pvIn || cjIn < 16) return 0;
  switch (Dword(pvIn, 0)) {
    case 0x00010004:
      p->flStatus &= ~0x2000000u;
      return 1;
    case 0x00010005:
      p->flStatus |= 0x2000000u;
      return 1;
    case 0x00010017:
      if (cjIn != 20 || cjOut != 20 || !pvOut) return 0;
      std::memcpy(pvOut, pvIn, 20);
      SetDword(pvOut, 4, ScreenFormat(p));
      return 1;
    default:
      if (bOglClientRequest(Dword(pvIn, 0))) return ulOglClientDispatch(p, cjIn, pvIn, cjOut, pvOut);
      // Statistics and surface and register access are not served by this driver yet: refused.
      return 0;
  }
}

// The codes DRVREQ_QUERY_SUPPORT reports as served (ranges, inclusive).
constexpr ULONG kReported[][2] = {{0x400001, 0x400002}, {0x400100, 0x400105}, {0x400108, 0x400111},
                                  {0x400113, 0x400118}, {0x40011A, 0x40011D}, {0x400122, 0x400133},
                                  {0x400405, 0x400406}, {0x400600, 0x400601}};
constexpr bool Sorted() {
  for (size_t i = 0; i < std::size(kReported); ++i)
    if (kReported[i][0] > kReported[i][1] || (i && kReported[i - 1][1] >= kReported[i][0])) return false;
  return true;
}
static_assert(Sorted(), "the reported ranges are ordered and apart");

bool Reported(ULONG code) {
  for (const auto& r : kReported)
    if (code >= r[0] && code <= r[1]) return true;
  return false;
}

ULONG CurrentBitsPerPixel(const PDEV* p) { return p->cjPixel * 8; }

// The rotation check. `r` is the driver's own copy of the caller's request.
ULONG CheckRotation(PDEV* p, DRVREQ_ROTATION* r, DRVREQ_ROTATION_REPLY* reply) {
  auto answer = [&](ULONG status) {
    reply->cjSize = DRVREQ_ROTATION_REPLY_SIZE;
    reply->ulStatus = status;
    return status;
  };
  if (r->cjSize < DRVREQ_ROTATION_SIZE) return answer(ROTSTAT_BAD_REQUEST);
  // Switched off by option word 1's DisableRotation (word 3's bit 0x1000000 is DisableSwInterrupt, set by
  // default: it says nothing of rotation).
  if (Option(p, 1) & MPF0_DISABLE_ROTATION) return answer(ROTSTAT_SWITCHED_OFF);
  if (r->ulRotation == 0) return answer(ROTSTAT_ALLOWED);
  if (r->ulRotation > 3) return answer(ROTSTAT_BAD_REQUEST);
  const ULONG bpp = r->ulBitsPerPixel ? r->ulBitsPerPixel : CurrentBitsPerPixel(p);
  if (bpp == 8 || bpp == 24) return answer(ROTSTAT_DEPTH);
  if (!(p->flOrientation & ORIENT_OGL_HW) && p->ulUseCount2 > 0) return answer(ROTSTAT_HELD);
  if (Split(p)) return answer(ROTSTAT_SPLIT);
  if (!(p->flOrientation & ORIENT_EXCLUSIVE) && (p->flStatus & PDEV_TILED_DISPLAY)) return answer(ROTSTAT_TILED_DISPLAY);
  if (!r->ulWidth && !r->ulHeight && !r->ulBitsPerPixel && p->pPrimary) {
    r->ulWidth = static_cast<ULONG>(p->pPrimary->cx);
    r->ulHeight = static_cast<ULONG>(p->pPrimary->cy);
  }
  MP_ROTATION_REPLY mp{};
  ULONG returned = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_ROTATION_MODES, r, DRVREQ_ROTATION_SIZE, &mp, sizeof mp, &returned) ||
      returned < sizeof mp)
    return answer(1);  // the miniport could not answer
  return answer(mp.ulAnswer);
}

// A registry request of the caller checked and copied: the record, its value name into the driver's own
// bounded buffer (a name of 1..DRVREQ_REGISTRY_NAME_MAX characters) and where the value's bytes are. A
// kernel caller's record names both by address. A user-mode caller's addresses are never followed: its
// record holds offsets into its own payload, behind the record, and both must lie inside the payload.
// 0, or 3 for a bad record.
struct RegistryRequest {
  DRVREQ_REGISTRY_VALUE r;
  char name[DRVREQ_REGISTRY_NAME_MAX + 1];
  ULONG ulValueAt;  // user-mode callers: the value's offset in the payload
};
ULONG TakeRegistryRequest(BOOL bFromUser, ULONG cjIn, PVOID pvIn, RegistryRequest* q) {
  DRVREQ_REGISTRY_VALUE& r = q->r;
  std::memcpy(&r, pvIn, sizeof r);
  if (r.cjSize < DRVREQ_REGISTRY_VALUE_SIZE || cjIn < DRVREQ_REGISTRY_VALUE_SIZE) return 3;
  if (!r.ulLength || r.ulLength > DRVREQ_REGISTRY_DATA_MAX) return 3;
  const char* name = nullptr;
  size_t room = DRVREQ_REGISTRY_NAME_MAX + 1;  // bytes the name may take, its end included
  if (bFromUser) {
    const ULONG_PTR at = r.ulNameOffset, value = r.ulValueOffset;
    if (at < DRVREQ_REGISTRY_VALUE_SIZE || at >= cjIn) return 3;
    if (value < DRVREQ_REGISTRY_VALUE_SIZE || value > cjIn || r.ulLength > cjIn - value) return 3;
    name = static_cast<const char*>(pvIn) + at;
    room = std::min<size_t>(room, cjIn - at);
    q->ulValueAt = static_cast<ULONG>(value);
  } else {
    if (!r.pszValueName || !r.pvValue) return 3;
    name = r.pszValueName;
    q->ulValueAt = 0;
  }
  size_t n = 0;
  while (n < room && name[n]) {
    q->name[n] = name[n];
    ++n;
  }
  if (n == 0 || n == room) return 3;
  q->name[n] = 0;
  return 0;
}

// A registry value of the adapter read for the caller. The name and the data go through copies of the
// driver's own, bounded, so the miniport never sees the caller's addresses. A user-mode caller's output
// mirrors its payload: the record (its length updated) and the value at the value's offset.
ULONG ReadRegistryValue(PDEV* p, BOOL bFromUser, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  RegistryRequest q;
  if (const ULONG bad = TakeRegistryRequest(bFromUser, cjIn, pvIn, &q)) return bad;
  DRVREQ_REGISTRY_VALUE& r = q.r;
  if (bFromUser && (q.ulValueAt > cjOut || r.ulLength > cjOut - q.ulValueAt)) return 4;
  if (!bFromUser) std::memset(r.pvValue, 0, r.ulLength);
  auto* data = static_cast<BYTE*>(EngAllocMem(FL_ZERO_MEMORY, r.ulLength, 0x67655274));
  if (!data) return 7;
  MP_REGISTRY_VALUE_REQUEST mp{q.name, data, r.ulLength};
  ULONG returned = 0;
  const BOOL ok = bMiniportRequest(p->hDriver, IOCTL_MP_READ_REGISTRY_VALUE, &mp, sizeof mp, &mp, sizeof mp, &returned);
  if (ok) {
    const ULONG got = mp.ulLength < r.ulLength ? mp.ulLength : r.ulLength;
    BYTE* out = static_cast<BYTE*>(pvOut);
    if (bFromUser) {
      std::memmove(out, pvIn, std::min(cjIn, cjOut));
      std::memset(out + q.ulValueAt, 0, r.ulLength);
      std::memcpy(out + q.ulValueAt, data, got);
    } else {
      std::memcpy(r.pvValue, data, got);
    }
    r.ulLength = mp.ulLength;
    std::memcpy(out, &r, sizeof r);
  }
  EngFreeMem(data);
  return ok ? 0 : 7;
}

// Requests that must come with a payload of 0 bytes: they are handed the body pointer even when nothing
// follows the header, so "present but empty" stays apart from "absent".
constexpr ULONG kEmptyPayloadCodes[] = {DRVREQ_GET_CAPS, DRVREQ_GET_PRIMARY_SURFACE};
bool bTakesEmptyPayload(ULONG code) {
  return std::find(std::begin(kEmptyPayloadCodes), std::end(kEmptyPayloadCodes), code) != std::end(kEmptyPayloadCodes);
}

// The surface the controllers show: the second rotation temporary while the controllers rotate, else the
// primary's video memory.
ULONG GetPrimarySurface(const PDEV* p, PVOID pvOut) {
  const ALLOC_RECORD* a = (p->flOrientation & ORIENT_CONTROLLER_ON) ? p->pRotateTempSurf2
                          : p->pPrimary                               ? p->pPrimary->pAlloc
                                                                      : nullptr;
  if (!a || !a->ulDisplayOffset) return 1;
  DRVREQ_PRIMARY_SURFACE s{};
  s.cjSize = DRVREQ_PRIMARY_SURFACE_SIZE;
  s.ulTiling = (a->flFlags & ALLOC_TILED_2) ? 2 : (a->flFlags & ALLOC_TILED_1) ? 1 : 0;
  s.flPresent = s.ulTiling ? 31 : 15;
  s.ulOffset = a->ulDisplayOffset;
  s.pvCpu = a->pvCpu;
  s.hSurface = a->hSurface;
  s.lPitch = a->lPitch;
  std::memcpy(pvOut, &s, sizeof s);
  return 0;
}

ULONG GetCaps(const PDEV* p) {
  ULONG caps = Split(p) ? DRVCAPS_SPLIT : 0;
  if ((ulCap(p, 1) & 0x4000) && (ulCap(p, 4) & CAP4_MODULE_3D)) {
    caps |= DRVCAPS_WORKSTATION_3D;
    if (ulCap(p, 5) & 0x800) caps |= DRVCAPS_3D_EXTRA;
    if (ulCap(p, 1) & 0x10000000) caps |= DRVCAPS_3D_EXTRA2;
  }
  return caps;
}

// The PDEV's use counter of a kind (1, 2, 4); null for any other kind.
ULONG* UseCounter(PDEV* p, ULONG kind) {
  switch (kind) {
    case 1: return &p->ulUseCount1;
    case 2: return &p->ulUseCount2;
    case 4: return &p->ulUseCount4;
    default: return nullptr;
  }
}

ULONG CountRequest(PDEV* p, bool acquire, ULONG cjIn, PVOID pvIn) {
  if (!pvIn) return 5;
  if (cjIn < DRVREQ_COUNT_SIZE) return 3;
  const ULONG kind = Dword(pvIn, 2);
  ULONG* count = UseCounter(p, kind);
  if (!count) return 5;
  if (acquire) {
    if (*count == 0xFFFFFFFF) return 1;  // a counter that cannot go higher is left as it is
    ++*count;
  } else {
    if (*count == 0) return 0;
    --*count;
  }
  if (kind == 2) vChangeTiming(p, acquire ? (*count | DRVREQ_TIMING_HELD) : *count);
  return 0;
}

// The request timer's words: stored result, two counters, remaining count, flags, then the 64-bit stamps
// of arming and of firing.
enum : ULONG { kTimerResult = 0, kTimerCounterA, kTimerCounterB, kTimerCount, kTimerFlags, kTimerArmedAt, kTimerFiredAt = 7 };
static_assert(kTimerFiredAt + 2 <= sizeof(PDEV::requestTimer) / sizeof(ULONG));

void TimerStamp(PDEV* p, ULONG at) {
  LONGLONG now = 0;
  EngQueryPerformanceCounter(&now);
  std::memcpy(&p->requestTimer[at], &now, sizeof now);
}

LONGLONG TimerStampOf(const PDEV* p, ULONG at) {
  LONGLONG v;
  std::memcpy(&v, &p->requestTimer[at], sizeof v);
  return v;
}

void TimerFired(PDEV* p) {
  p->requestTimer[kTimerFlags] |= DRVREQ_TIMER_FIRED;
  TimerStamp(p, kTimerFiredAt);
}

ULONG TimerControl(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (!pvIn) return 5;
  if (cjIn != DRVREQ_TIMER_SIZE) return 3;
  ULONG* t = p->requestTimer;
  const ULONG control = Dword(pvIn, 3);
  if (control & DRVREQ_TIMER_READ) {
    if (!pvOut) return 6;
    if (cjOut != DRVREQ_TIMER_SIZE) return 4;
    LONGLONG freq = 0;
    EngQueryPerformanceFrequency(&freq);
    const LONGLONG diff = TimerStampOf(p, kTimerFiredAt) - TimerStampOf(p, kTimerArmedAt);
    ULONGLONG ms = 0;
    if (freq > 0 && diff > 0) {
      const auto d = static_cast<ULONGLONG>(diff), f = static_cast<ULONGLONG>(freq);
      ms = d / f * 1000 + d % f * 1000 / f;  // no overflow for long spans
    }
    SetDword(pvOut, 2, ms > 0xFFFFFFFFull ? 0xFFFFFFFF : static_cast<ULONG>(ms));
    if (t[kTimerCount] == 0 && !(t[kTimerFlags] & DRVREQ_TIMER_FIRED)) return 1;
    return t[kTimerCount];
  }
  if (control & DRVREQ_TIMER_ADD_FLAGS) {
    t[kTimerFlags] |= control;
  } else {
    if (control & DRVREQ_TIMER_CLEAR) t[kTimerCounterA] = t[kTimerCounterB] = 0;
    t[kTimerCount] = Dword(pvIn, 1);
    t[kTimerFlags] = control | DRVREQ_TIMER_ARMED;
    TimerStamp(p, kTimerArmedAt);
    std::memcpy(&t[kTimerFiredAt], &t[kTimerArmedAt], sizeof(LONGLONG));  // not fired: no time passed yet
  }
  t[kTimerResult] = Dword(pvIn, 2);
  vNotifyDisplayEvent(p, DEVT_REQUEST_TIMER, 0);
  t[kTimerFlags] &= ~DRVREQ_TIMER_ADD_FLAGS;
  return 0;
}

ULONG TimerPoll(PDEV* p) {
  ULONG* t = p->requestTimer;
  if (t[kTimerCount] == 0) return 0;
  if (!(t[kTimerFlags] & DRVREQ_TIMER_COUNTDOWN)) {
    t[kTimerCount] = 0;
    TimerFired(p);
    return 0;
  }
  if (--t[kTimerCount] != 0) return 0;
  TimerFired(p);
  return t[kTimerResult];
}

// Offsets of the adapter-information block the bus and table reports are defined by.
constexpr size_t AdapterBlock(size_t field) { return field - offsetof(MP_SHARED_ADAPTER, ullMemorySize); }
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, ulBusFlags)) == 0x24);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, usHostBridgeVendorId)) == 0x2C);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, ausBusInfo)) == 0x30);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, acRomVersion)) == 0x3C);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, acRomId)) == 0x54);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, acRomDate)) == 0x94);
static_assert(AdapterBlock(offsetof(MP_SHARED_ADAPTER, ulAgpRate)) == 0xAC);

void SetWord(void* pv, ULONG byte, USHORT v) { std::memcpy(static_cast<BYTE*>(pv) + byte, &v, sizeof v); }

ULONG BusInfo(PDEV* p, ULONG cjIn, ULONG cjOut, PVOID pvOut) {
  if (cjIn) return 3;
  if (!pvOut) return 6;
  if (cjOut != DRVREQ_BUS_INFO_SIZE) return 4;
  const MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a) return 1;
  std::memset(pvOut, 0, DRVREQ_BUS_INFO_SIZE);
  SetDword(pvOut, 0, DRVREQ_BUS_INFO_SIZE);
  ULONG present = 1;
  SetDword(pvOut, 2, a->ulBusFlags);
  if (a->usHostBridgeVendorId && a->usHostBridgeDeviceId) {
    SetWord(pvOut, 16, a->usHostBridgeVendorId);
    SetWord(pvOut, 18, a->usHostBridgeDeviceId);
    present |= DRVREQ_BUS_HAS_BRIDGE;
  }
  if (a->ausBusInfo[0] && a->ausBusInfo[1]) {
    SetWord(pvOut, 20, a->ausBusInfo[0]);
    SetWord(pvOut, 22, a->ausBusInfo[1]);
    present |= DRVREQ_BUS_HAS_INFO;
  }
  if (a->ulBusFlags & DRVREQ_BUS_FLAG_AGP) {
    present |= DRVREQ_BUS_AGP;
    const BYTE rate = static_cast<BYTE>(a->ulAgpRate);
    SetDword(pvOut, 8, rate == 1 ? 1 : rate == 2 ? 2 : rate == 4 ? 3 : rate == 8 ? 4 : 0);  // other rates: none
    SetDword(pvOut, 9, (ulCap(p, 0) >> 24) & 0xF);
  }
  SetDword(pvOut, 1, present);
  return 0;
}

ULONG AdapterTables(PDEV* p, ULONG cjIn, ULONG cjOut, PVOID pvOut) {
  if (cjIn) return 3;
  if (!pvOut) return 6;
  if (cjOut != DRVREQ_ADAPTER_TABLES_SIZE) return 4;
  const MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a) return 1;
  std::memset(pvOut, 0, DRVREQ_ADAPTER_TABLES_SIZE);
  SetDword(pvOut, 0, DRVREQ_ADAPTER_TABLES_SIZE);
  SetDword(pvOut, 2, (ulCap(p, 4) & 0x10) ? 2 : 1);
  struct Table {
    const CHAR* from;
    ULONG bytes, at, bit;
  };
  const Table tables[] = {{a->acRomVersion, sizeof a->acRomVersion, 12, 2},
                          {a->acRomId, sizeof a->acRomId, 36, 4},
                          {a->acRomDate, sizeof a->acRomDate, 100, 8}};
  static_assert(100 + sizeof(MP_SHARED_ADAPTER::acRomDate) <= DRVREQ_ADAPTER_TABLES_SIZE);
  ULONG present = 1;
  for (const Table& t : tables)
    if (t.from[0]) {
      std::memcpy(static_cast<BYTE*>(pvOut) + t.at, t.from, t.bytes);
      present |= t.bit;
    }
  SetDword(pvOut, 1, present);
  return 0;
}

// A registry value of the adapter written for the caller: the name and the data are copied into bounded
// buffers of the driver's own first. The output receives a copy of the record.
ULONG WriteRegistryValue(PDEV* p, BOOL bFromUser, ULONG cjIn, PVOID pvIn, PVOID pvOut) {
  RegistryRequest q;
  if (const ULONG bad = TakeRegistryRequest(bFromUser, cjIn, pvIn, &q)) return bad;
  const DRVREQ_REGISTRY_VALUE& r = q.r;
  auto* data = static_cast<BYTE*>(EngAllocMem(0, r.ulLength, 0x67655274));
  if (!data) return 7;
  std::memcpy(data, bFromUser ? static_cast<const BYTE*>(pvIn) + q.ulValueAt : r.pvValue, r.ulLength);
  MP_REGISTRY_VALUE_REQUEST mp{q.name, data, r.ulLength};
  // The miniport answers the record back, as for a read: without room for it the write is refused.
  ULONG returned = 0;
  const BOOL ok =
      bMiniportRequest(p->hDriver, IOCTL_MP_WRITE_REGISTRY_VALUE, &mp, sizeof mp, &mp, sizeof mp, &returned);
  EngFreeMem(data);
  if (!ok) return 7;
  std::memcpy(pvOut, &r, sizeof r);
  return 0;
}

// The device facts a kernel client needs to reach the board.
void DeviceState(const PDEV* p, PVOID pvOut) {
  DRVREQ_DEVICE_STATE s{};
  s.cjSize = DRVREQ_DEVICE_STATE_SIZE;
  const ULONG rot = p->ulRotation;
  s.flPresent = DRVREQ_DEVICE_PRESENT | (rot >= 1 && rot <= 3 ? DRVREQ_DEVICE_ROTATED : 0);
  s.pulRegisters = p->pulRegisters;
  s.ulStat14 = p->ulStat14;
  s.aulStat[0] = p->stats[4];
  s.aulStat[1] = p->stats[7];
  s.aulStat[2] = p->stats[32];
  s.cxMode = p->cxMode;
  s.cyMode = p->cyMode;
  s.cjPixel = p->cjPixel;
  s.ulRotation = rot <= 3 ? rot : 0;
  const ALLOC_RECORD* a = p->pPrimary ? p->pPrimary->pAlloc : nullptr;
  ULONG tiling = 0;
  if (p->flStatus & PDEV_TILED_DISPLAY) tiling |= DRVREQ_DEVICE_TILED_BY_REQUEST;
  if (a && (a->flFlags & ALLOC_TILED_2)) tiling |= DRVREQ_DEVICE_MACRO_TILED;
  s.flTiling = tiling;
  std::memcpy(pvOut, &s, sizeof s);
}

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
  call.ulSize = sizeof call;
  call.usAx = kBiosOptionFunction;
  call.usBx = kBiosOptionQuery;
  ULONG returned = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_CALL_VIDEO_BIOS, &call, sizeof call, &call, sizeof call, &returned) ||
      returned < sizeof call)
    return false;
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
  SetDword(pvOut, 0, DRVREQ_BIOS_LIST_SIZE);
  SetDword(pvOut, 1, 6);
  SetDword(pvOut, 3, o.iCurrent);
  SetDword(pvOut, 4, o.cValues);
  for (ULONG i = 0; i < o.cValues; ++i) SetDword(pvOut, DRVREQ_BIOS_LIST_FIRST + i, o.aulValue[i]);
  return 0;
}

ULONG SetBiosOption(PDEV* p, PVOID pvIn, PVOID pvOut) {
  BiosOptions o;
  ULONG status = 2;
  const ULONG chosen = Dword(pvIn, 3), count = Dword(pvIn, 4);
  if (QueryBiosOptions(p, &o) && count == o.cValues && chosen < o.cValues) {
    MP_VIDEO_BIOS_CALL call{};
    call.ulSize = sizeof call;
    call.usAx = kBiosOptionFunction;
    call.usBx = kBiosOptionSet;
    call.usCx = static_cast<USHORT>(o.aulValue[chosen] >> 3);
    ULONG returned = 0;
    if (bMiniportRequest(p->hDriver, IOCTL_MP_CALL_VIDEO_BIOS, &call, sizeof call, &call, sizeof call, &returned) &&
        returned >= sizeof call && ((call.usAx >> 8) & 0xFF) == 0)
      status = 0;
  }
  SetDword(pvOut, 0, 8);
  SetDword(pvOut, 1, status);
  return status;
}

// Theater mode: the driver keeps a copy of the last record (laid out as the miniport's).
constexpr ULONG kTheaterFeature = 0x200000;        // adapter feature word
constexpr ULONG kOption4NoTheater = 0x800000;       // option word 4
static_assert(sizeof(PDEV::theaterState) == DRVREQ_THEATER_SIZE && sizeof(MP_THEATER_MODE) == DRVREQ_THEATER_SIZE);
static_assert(offsetof(DRVREQ_THEATER, flMode) == offsetof(MP_THEATER_MODE, ulTheaterMode) &&
              offsetof(DRVREQ_THEATER, ulSavedSettings) == offsetof(MP_THEATER_MODE, ulSavedSettings) &&
              offsetof(DRVREQ_THEATER, ulTheaterWord) == offsetof(MP_THEATER_MODE, ulTheaterWord));

DRVREQ_THEATER TheaterCopy(const PDEV* p) {
  DRVREQ_THEATER t;
  std::memcpy(&t, p->theaterState, sizeof t);
  return t;
}
void KeepTheater(PDEV* p, const DRVREQ_THEATER& t) { std::memcpy(p->theaterState, &t, sizeof t); }
bool ReadTheater(PDEV* p, DRVREQ_THEATER* t) {
  MP_THEATER_MODE mp{};
  ULONG returned = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_THEATER_MODE, nullptr, 0, &mp, sizeof mp, &returned) ||
      returned < sizeof mp)
    return false;
  std::memcpy(t, &mp, sizeof mp);
  return true;
}

ULONG GetTheater(PDEV* p, ULONG cjIn, PVOID pvIn, PVOID pvOut) {
  DRVREQ_THEATER copy = TheaterCopy(p);
  if (!(p->flAdapter & kTheaterFeature) || (p->aflDriverOptions[3] & kOption4NoTheater)) {
    SetDword(pvOut, 0, DRVREQ_THEATER_SIZE);
    SetDword(pvOut, 2, 0);
    SetDword(pvOut, 3, 7);
    SetDword(pvOut, 4, 0);
    SetDword(pvOut, 5, 0);
    return 2;
  }
  const ULONG flags = pvIn && cjIn >= 8 ? Dword(pvIn, 1) : 0;
  DRVREQ_THEATER mp{};
  if (!ReadTheater(p, &mp)) mp = DRVREQ_THEATER{};
  ULONG mode = mp.flMode;
  if (flags & DRVREQ_THEATER_MASKED) mode &= ~(copy.flMask & 7);
  SetDword(pvOut, 0, DRVREQ_THEATER_SIZE);
  SetDword(pvOut, 2, mode);
  SetDword(pvOut, 3, copy.flMask);
  SetDword(pvOut, 4, mp.ulSavedSettings);
  SetDword(pvOut, 5, mp.ulTheaterWord);
  copy.flMode = mode;
  copy.ulSavedSettings = mp.ulSavedSettings;
  copy.ulTheaterWord = mp.ulTheaterWord;
  KeepTheater(p, copy);
  return 0;
}

ULONG SetTheater(PDEV* p, PVOID pvIn) {
  if (!(p->flAdapter & kTheaterFeature)) return 2;
  DRVREQ_THEATER req;
  std::memcpy(&req, pvIn, sizeof req);
  const DRVREQ_THEATER before = TheaterCopy(p);
  DRVREQ_THEATER mp{};
  const bool read = ReadTheater(p, &mp);
  const bool sameValues = read && mp.ulSavedSettings == before.ulSavedSettings && mp.ulTheaterWord == before.ulTheaterWord;
  if (req.flRequest & DRVREQ_THEATER_FOLLOW) {
    // Follow the miniport's record when it changed behind the driver's back.
    if (!read || ((mp.flMode & 1) && !sameValues)) {
      DRVREQ_THEATER t = req;
      t.cjSize = DRVREQ_THEATER_SIZE;
      t.flMode = read ? mp.flMode : 0;
      t.ulSavedSettings = read ? mp.ulSavedSettings : 0;
      t.ulTheaterWord = read ? mp.ulTheaterWord : 0;
      KeepTheater(p, t);
      vNotifyDisplayEvent(p, DEVT_THEATER, 0);
      return 0;
    }
    return (mp.flMode & 1) ? 0 : 1;
  }
  if (!(req.flRequest & DRVREQ_THEATER_SET)) return 1;
  DRVREQ_THEATER t = req;
  t.cjSize = DRVREQ_THEATER_SIZE;
  if (req.flRequest & DRVREQ_THEATER_MASKED) t.flMode &= ~(req.flMask & 7);
  if (read && t.flMode == mp.flMode && t.ulSavedSettings == mp.ulSavedSettings && t.ulTheaterWord == mp.ulTheaterWord)
    return 0;
  KeepTheater(p, t);
  vNotifyDisplayEvent(p, DEVT_THEATER, 0);
  MP_THEATER_MODE out;
  std::memcpy(&out, &t, sizeof out);
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_SET_THEATER_MODE, &out, sizeof out, nullptr, 0)) {
    KeepTheater(p, before);
    return 1;
  }
  return 0;
}

// Processor and memory facts, with the processor words of the load's first handshake where the
// processor has them.
ULONG AdapterInfo(const PDEV* p, PVOID pvOut) {
  const MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a) return 1;
  std::memset(pvOut, 0, DRVREQ_IDENTITY_SIZE);
  SetDword(pvOut, 0, DRVREQ_IDENTITY_SIZE);
  SetDword(pvOut, 1, p->flCpu2);
  SetDword(pvOut, 2, p->flCpu);
  ULONG words[CPU_REPORTED_WORDS];
  if (bReportedCpuWords(p, words))
    for (ULONG i = 0; i < CPU_REPORTED_WORDS; ++i) SetDword(pvOut, 3 + i, words[i]);
  SetDword(pvOut, 7, a->ulPageSize);
  SetDword(pvOut, 8, static_cast<ULONG>(a->ullMemorySize >> 20));
  return 0;
}

// Chip identity and memory, from the PDEV and the adapter record's information block.
ULONG ChipInfo(const PDEV* p, PVOID pvOut) {
  const MP_SHARED_ADAPTER* a = p->pAdapter;
  if (!a) return 1;
  const ULONG c4 = ulCap(p, 4);
  const ULONG memory = (c4 & 0x10) ? 0 : ulMemoryTypeClass(p);
  std::memset(pvOut, 0, DRVREQ_IDENTITY_SIZE);
  SetDword(pvOut, 0, DRVREQ_IDENTITY_SIZE);
  SetDword(pvOut, 1, memory ? DRVREQ_CHIP_INFO_PRESENT : DRVREQ_CHIP_INFO_PRESENT & ~1u);
  SetDword(pvOut, 2, (DRVREQ_CHIP_MAKER_VENDOR_ID << 16) | (p->ulDeviceId & 0xFFFF));
  SetDword(pvOut, 3, p->ulChipFamily);
  SetDword(pvOut, 4, p->ulDriverValue);
  SetDword(pvOut, 5, p->ulStat2);
  SetDword(pvOut, 6, memory);
  SetDword(pvOut, 7, a->ulLibraryParam12);
  SetDword(pvOut, 8, (static_cast<ULONG>(a->usMemoryClock) << 16) | a->usEngineClock);
  SetDword(pvOut, 9, (static_cast<ULONG>(a->usSubsystemId) << 16) | a->usSubsystemVendorId);
  SetDword(pvOut, 10, p->ulStat47);
  SetDword(pvOut, 11, (c4 & CAP4_GEN1) ? 1 : (c4 & CAP4_GEN2) ? 2 : (c4 & CAP4_MODULE_3D) ? 3 : 0);
  return 0;
}

// Tiled-display mode by request. Entering: a pass-through's controller mode is restored, theater mode is
// switched off (its mode bits kept), the tiling kind comes from the mode's top bits; leaving undoes it.
constexpr ULONG kRestoreControllerMode = 0x140019;
ULONG ActiveControllers(const PDEV* p) { return p->pulControllerMask ? *p->pulControllerMask : 0; }
constexpr ULONG kCursorShown[2] = {QS_CURSOR_SHOWN_1, QS_CURSOR_SHOWN_2};

void TheaterOff(PDEV* p) {
  if (!(p->flAdapter & kTheaterFeature)) return;
  DRVREQ_THEATER mp{};
  if (!ReadTheater(p, &mp)) return;
  p->ulSavedTheaterMode = mp.flMode;
  if (!(mp.flMode & 7)) return;
  DRVREQ_THEATER t = TheaterCopy(p);
  t.cjSize = DRVREQ_THEATER_SIZE;
  t.flRequest = 0;
  t.flMode = 0;
  t.ulSavedSettings = mp.ulSavedSettings;
  t.ulTheaterWord = mp.ulTheaterWord;
  MP_THEATER_MODE out;
  std::memcpy(&out, &t, sizeof out);
  if (bMiniportRequest(p->hDriver, IOCTL_MP_SET_THEATER_MODE, &out, sizeof out, nullptr, 0)) KeepTheater(p, t);
}

void TheaterBack(PDEV* p) {
  if (!(p->flAdapter & kTheaterFeature) || !(p->ulSavedTheaterMode & 7)) return;
  DRVREQ_THEATER mp{};
  if (!ReadTheater(p, &mp)) return;
  DRVREQ_THEATER t = TheaterCopy(p);
  t.cjSize = DRVREQ_THEATER_SIZE;
  t.flMode = p->ulSavedTheaterMode;
  t.ulSavedSettings = mp.ulSavedSettings;
  t.ulTheaterWord = mp.ulTheaterWord;
  MP_THEATER_MODE out;
  std::memcpy(&out, &t, sizeof out);
  if (bMiniportRequest(p->hDriver, IOCTL_MP_SET_THEATER_MODE, &out, sizeof out, nullptr, 0)) KeepTheater(p, t);
}

ULONG SetTiling(PDEV* p, PVOID pvIn) {
  const ULONG mode = Dword(pvIn, 1);
  const bool on = mode & 1;
  if (on && !(p->flStatus & PDEV_TILED_DISPLAY)) {
    const ULONG top = mode >> 30;
    const ULONG bits = top == 3 ? PDEV_TILING : top == 1 ? PDEV_TILING_2 : top == 2 ? PDEV_TILING_1 : 0;
    // The tiling asked for is checked before anything changes.
    if (bits && ulCheckTiling(p, bits, nullptr)) return 2;
    if (p->flStatus & PDEV_PASS_THROUGH) {
      ULONG restore[4] = {16, kRestoreControllerMode, p->ulDalValue, p->ulView};
      bPassThroughModeSet(p, sizeof restore, restore, 0, nullptr);
    }
    TheaterOff(p);
    const ULONG flBefore = p->flStatus;
    const RECTL timingBefore[2] = {p->arclTiming[0], p->arclTiming[1]};
    const RECTL visibleBefore[2] = {p->arclVisible[0], p->arclVisible[1]};
    ULONG panned = 0;
    if (p->flStatus & PDEV_PARTIAL_VIEW) {
      // The pointer stops panning: a controller whose cursor is shown starts at the desktop's origin again,
      // and each shows its viewport as its whole picture from now on.
      p->flStatus |= PDEV_TILED_PARTIAL;
      for (ULONG c = 0; c < 2; ++c) {
        if (!(ActiveControllers(p) & (1u << c))) continue;
        if (ulQueueFlags(p) & kCursorShown[c]) {
          bSetDisplayStart(p, 0, 0, c);
          panned |= 1u << c;
        }
        p->arclTiming[c] = p->arclVisible[c];
      }
    }
    if (!bEnterTiledMode(p, bits)) {
      // Refused: the display stays as it was, its viewports and theater mode included.
      p->flStatus = flBefore;
      for (ULONG c = 0; c < 2; ++c) {
        p->arclTiming[c] = timingBefore[c];
        p->arclVisible[c] = visibleBefore[c];
        if (panned & (1u << c)) ulApplyDisplayStart(p, c);
      }
      TheaterBack(p);
      return 2;
    }
    vNotifyDisplayEvent(p, DEVT_TILING_ON, ActiveControllers(p));
    MmService<PFN_QS_CLIENT_ONLY>(CMMQS_ID_QS_RESET_CONTEXT_STATE)(p->hMemClient);
    // A rotation shadow in use is rebuilt: the worker turns the entire primary on its next pass.
    if (p->flOrientation & ORIENT_SHADOW_ON) p->bShadowRebuild = TRUE;
    return 0;
  }
  if (!on && (p->flStatus & PDEV_TILED_DISPLAY)) {
    vNotifyDisplayEvent(p, DEVT_TILING_OFF, ActiveControllers(p));
    MmService<PFN_QS_CLIENT_ONLY>(CMMQS_ID_QS_RESET_CONTEXT_STATE)(p->hMemClient);
    vLeaveTiledMode(p);
    // A rebuild not yet done is dropped; what was drawn meanwhile stays in the dirty rectangle.
    p->bShadowRebuild = FALSE;
    TheaterBack(p);
    return 0;
  }
  return 1;
}

// A user event registered with the miniport: as a client event of its id, or as an interrupt client. On
// engines from the second generation on the caller's handle is mapped first (and unmapped again when
// the registration does not happen).
ULONG RegisterEvent(PDEV* p, PVOID pvIn) {
  DRVREQ_EVENT_REGISTRATION r;
  std::memcpy(&r, pvIn, sizeof r);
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
    default:
      break;
  }
  if (!ok && mapped) EngUnmapEvent(static_cast<PEVENT>(ev));
  return ok ? 0 : 1;
}

// A display-configuration pass-through. The caller's record is the notification's data while the request
// runs (the PDEV keeps no address of it afterwards).
constexpr ULONG kValidateControllerMode = 0x140017, kSetControllerMode = 0x140018;
ULONG PassThrough(PDEV* p, PVOID pvIn) {
  DRVREQ_PASS_THROUGH_RECORD r;
  std::memcpy(&r, pvIn, sizeof r);
  struct Current {
    PDEV* p;
    ~Current() { p->pPassThrough = nullptr; }
  } current{p};
  p->pPassThrough = &r;
  if (r.ulSubCode == 0) {
    ULONG restore[4] = {16, kRestoreControllerMode, r.ulController, p->ulView};
    bPassThroughModeSet(p, sizeof restore, restore, 0, nullptr);
    vNotifyDisplayEvent(p, DEVT_PASS_THROUGH, ActiveControllers(p));
    return 0;
  }
  if (r.ulSubCode != 1) return 0;
  if (r.ulKind != DRVREQ_PASS_THROUGH_KIND_MODE) return 5;
  ULONG mode[14] = {56, kValidateControllerMode, r.ulController, p->ulView, 40, 0x10, r.ulWidth, r.ulHeight,
                    r.ulBitsPerPixel, r.ulValue, 0, 0, 0, 0};
  ULONG reply[2] = {};
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, mode, sizeof mode, reply, sizeof reply)) return 1;
  // The memory manager must find room for the new mode's surfaces beside the screen (and the shadow).
  CMM_DEVICE* device = p->pAdapter ? *ppMmDeviceSlot(p->pAdapter) : nullptr;
  if (device) {
    const ULONG tiled = (p->flStatus & PDEV_TILING) ? 1 : 0, bpp = p->cjPixel * 8;
    const bool swap = p->flOrientation & ORIENT_SHADOW_QUARTER;
    CMM_SURFACE_FIT_ENTRY list[4] = {{r.ulWidth, r.ulHeight, r.ulBitsPerPixel, tiled},
                                     {swap ? p->cyScreen : p->cxScreen, swap ? p->cxScreen : p->cyScreen, bpp, tiled}};
    ULONG c = 2;
    if (p->flOrientation & ORIENT_SHADOW_ON) {
      list[c++] = {p->cxMode, p->cyMode, bpp, 0};
      if (p->flOrientation & ORIENT_CONTROLLER) list[c++] = {p->cxMode, p->cyMode, bpp, 0};
    }
    if (!MmService<PFN_CMM_CHECK_SURFACES_FIT>(CMMQS_ID_CMM_CHECK_SURFACES_FIT)(device, *pucRoleByte(p), list, c))
      return 1;
  }
  mode[1] = kSetControllerMode;
  if (bPassThroughQuiesced(p, sizeof mode, mode, 0, nullptr) != 0) return 1;
  vNotifyDisplayEvent(p, DEVT_PASS_THROUGH, ActiveControllers(p));
  return 0;
}

// The escape-side surfaces by request: the escape block first, then a surface per active controller; a
// controller that gets none undoes what was taken.
ULONG EscapeSurfaces(PDEV* p, PVOID pvIn) {
  if ((p->aflDriverOptions[1] & DRVREQ_ESCAPE_SURFACE_OFF) || (ulCap(p, 4) & (CAP4_GEN1 | CAP4_GEN2))) return 2;
  const ULONG sub = Dword(pvIn, 1);
  if (sub == 2) {
    vFlushEscapeSurfaces(p);
    return 0;
  }
  if (sub != 1) return 1;
  if (p->escHeader.ulHandle) return 2;
  p->escHeader = {};
  p->escHeader.ulSize = CMM_MEMORY_ANSWER_SIZE;
  CMM_MEMORY_REQUEST q{};
  q.ulSize = 32;
  q.flFlags = 0x50300;
  q.ulUsage = 4;
  if (MmService<PFN_CMM_ALLOC_MEMORY>(CMMQS_ID_CMM_ALLOC_MEMORY)(p->hMemClient, &q, &p->escHeader) ||
      !p->escHeader.ulHandle) {
    p->escHeader.ulHandle = 0;
    return 2;
  }
  const ULONG mask = ActiveControllers(p);
  if (mask & 1) {
    if (const ULONG r = bAllocEscapeSurface(p, 0)) {
      MmService<PFN_CMM_FREE_MEMORY>(CMMQS_ID_CMM_FREE_MEMORY)(p->hMemClient, &p->escHeader);
      p->escHeader.ulHandle = 0;
      return r;
    }
  }
  if (mask & 2) {
    if (const ULONG r = bAllocEscapeSurface(p, 1)) {
      vFlushEscapeSurfaces(p);
      return r;
    }
  }
  // The pointer's distance is measured from here on: the surfaces go once it moves 50 pixels away.
  p->ptlEscapePointer = p->ptlPointer;
  p->bLegacyFlip = 0;
  p->ulModeSetFlag = 0;
  return 0;
}

// New bus settings: the miniport takes the record; unless it says nothing changed (third dword 0), the
// memory manager re-places its ring and buffers, and the driver reads its option words again and keeps
// the engine's read-back and (on the 3D-module generation) the module's transfers off.
constexpr ULONG kSharedNoIdleBeforeFlush = 0x100000;  // adapter flag word: the re-placement's answer bit 0
constexpr ULONG kOpt1AfterBusChange = 0x40000000, kOpt1AfterBusChange3D = 0xC00;
ULONG SetAdapterConfig(PDEV* p, PVOID pvIn, PVOID pvOut) {
  ULONG reply = 0;
  if (!bMiniportRequest(p->hDriver, IOCTL_MP_SET_BUS_CAPS, pvIn, DRVREQ_ADAPTER_CONFIG_SIZE, &reply, sizeof reply))
    return 1;
  SetDword(pvOut, 0, 8);
  SetDword(pvOut, 1, reply);
  if (Dword(pvIn, 2) == 0) return 0;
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

// The driver's own requests. Client registration is served only to kernel callers: a user process cannot
// hand the driver a callback or buffers to fill.
ULONG PrivateRequest(PDEV* p, BOOL bFromUser, ULONG ulCode, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  switch (ulCode) {
    case DRVREQ_QUERY_SUPPORT:
      if (!pvIn) return 5;
      if (cjIn != 4) return 3;
      if (pvOut || cjOut) return 4;
      return Reported(Dword(pvIn, 0)) ? 0 : 2;
    case DRVREQ_READ_REGISTRY_VALUE:
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_REGISTRY_VALUE_SIZE) return 3;
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_REGISTRY_VALUE_SIZE) return 4;
      return ReadRegistryValue(p, bFromUser, cjIn, pvIn, cjOut, pvOut);
    case DRVREQ_GET_ROTATION: {
      if (pvIn || cjIn) return 3;
      if (!pvOut) return 6;
      if (cjOut != DRVREQ_ROTATION_STATE_SIZE) return 4;
      ULONG angle = 0;  // the miniport answers the angle alone
      ULONG returned = 0;
      if (!bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_ROTATION_ANGLE, nullptr, 0, &angle, sizeof angle, &returned) ||
          returned < sizeof angle)
        return 6;
      DRVREQ_ROTATION_STATE st{};
      st.cjSize = DRVREQ_ROTATION_STATE_SIZE;
      if (p->pPrimary) {
        st.ulWidth = static_cast<ULONG>(p->pPrimary->cx);
        st.ulHeight = static_cast<ULONG>(p->pPrimary->cy);
      }
      st.ulBitsPerPixel = CurrentBitsPerPixel(p);
      st.ulRotation = angle;
      std::memcpy(pvOut, &st, sizeof st);
      return 0;
    }
    case DRVREQ_SET_ROTATION:
    case DRVREQ_CHECK_ROTATION: {
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_ROTATION_SIZE) return 3;
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_ROTATION_REPLY_SIZE) return 4;
      DRVREQ_ROTATION r;
      std::memcpy(&r, pvIn, sizeof r);
      DRVREQ_ROTATION_REPLY reply{};
      ULONG status = CheckRotation(p, &r, &reply);
      if (ulCode == DRVREQ_SET_ROTATION && status == ROTSTAT_ALLOWED && r.ulRotation <= 3) {
        MP_ROTATION_ANGLE set{r.ulRotation, 1};
        if (!bMiniportRequest(p->hDriver, IOCTL_MP_SET_ROTATION_STATE, &set, sizeof set, nullptr, 0))
          reply.ulStatus = status = 6;
      }
      std::memcpy(pvOut, &reply, sizeof reply);
      return status;
    }
    case DRVREQ_GET_DRIVER_FLAGS: {
      // The payload's size is checked after the output's.
      if (!pvIn) return 5;
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_DRIVER_FLAGS_SIZE) return 4;
      if (cjIn != DRVREQ_DRIVER_FLAGS_SIZE) return 3;
      const ULONG mask = Dword(pvIn, 1);
      SetDword(pvOut, 0, DRVREQ_DRIVER_FLAGS_SIZE);
      for (ULONG w = 0; w < 4; ++w)
        if (mask & (1u << w)) SetDword(pvOut, 2 + w, p->aflDriverOptions[w]);
      if (mask & 0x10) SetDword(pvOut, 6, 0);
      return 0;
    }
    case DRVREQ_SET_DRIVER_FLAGS: {
      if (!pvIn) return 5;
      if (cjIn != DRVREQ_DRIVER_FLAGS_SIZE) return 3;
      const ULONG mask = Dword(pvIn, 1);
      for (ULONG w = 0; w < 4; ++w)
        if (mask & (1u << w)) p->aflDriverOptions[w] = Dword(pvIn, 2 + w);
      return 0;
    }
    case DRVREQ_GET_FEATURES: {
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_FEATURES_SIZE) return 4;
      std::memset(pvOut, 0, DRVREQ_FEATURES_SIZE);
      SetDword(pvOut, 0, DRVREQ_FEATURES_SIZE);
      SetDword(pvOut, 1, 1);
      SetDword(pvOut, 2, (ulCap(p, 1) & 0x4000) ? 1 : 0);
      return 0;
    }
    case DRVREQ_GET_MINIPORT_WORD: {
      if (pvIn || cjIn) return 3;
      if (!pvOut) return 6;
      if (cjOut != DRVREQ_MINIPORT_WORD_SIZE) return 4;
      ULONG value = 0, returned = 0;
      if (!bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_TRACK_ROTATION, nullptr, 0, &value, sizeof value, &returned) ||
          returned < sizeof value)
        return 6;
      std::memset(pvOut, 0, DRVREQ_MINIPORT_WORD_SIZE);
      SetDword(pvOut, 0, DRVREQ_MINIPORT_WORD_SIZE);
      SetDword(pvOut, 1, value);
      return 0;
    }
    case DRVREQ_SET_MINIPORT_WORD: {
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_MINIPORT_WORD_SIZE || Dword(pvIn, 0) < DRVREQ_MINIPORT_WORD_SIZE) return 3;
      if (pvOut || cjOut) return 4;
      ULONG value = Dword(pvIn, 1);
      return bMiniportRequest(p->hDriver, IOCTL_MP_SET_TRACK_ROTATION, &value, sizeof value, nullptr, 0) ? 0 : 6;
    }
    case DRVREQ_MINIPORT_NOTIFY:
      return bMiniportRequest(p->hDriver, IOCTL_MP_WRITE_3D_DEFAULTS, nullptr, 0, nullptr, 0) ? 0 : 1;
    case DRVREQ_ADD_DIRTY_RECT: {
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_DIRTY_RECT_MIN || cjIn > DRVREQ_DIRTY_RECT_MAX) return 3;
      RECTL r{static_cast<LONG>(Dword(pvIn, 2)), static_cast<LONG>(Dword(pvIn, 3)), static_cast<LONG>(Dword(pvIn, 4)),
              static_cast<LONG>(Dword(pvIn, 5))};
      // Held to the desktop; an empty rectangle marks nothing.
      const LONG cx = p->pPrimary ? p->pPrimary->cx : 0, cy = p->pPrimary ? p->pPrimary->cy : 0;
      r.left = std::clamp<LONG>(r.left, 0, cx);
      r.right = std::clamp<LONG>(r.right, 0, cx);
      r.top = std::clamp<LONG>(r.top, 0, cy);
      r.bottom = std::clamp<LONG>(r.bottom, 0, cy);
      if (r.left < r.right && r.top < r.bottom) vAddDirtyRect(p, &r);
      return 0;
    }
    case DRVREQ_GET_CAPS:
      if (!pvIn) return 5;
      if (cjIn) return 3;
      if (!pvOut) return 6;
      if (cjOut != DRVREQ_CAPS_SIZE) return 4;
      std::memset(pvOut, 0, DRVREQ_CAPS_SIZE);
      SetDword(pvOut, 0, DRVREQ_CAPS_SIZE);
      SetDword(pvOut, 1, 1);
      SetDword(pvOut, 2, GetCaps(p));
      return 0;
    case DRVREQ_GET_PRIMARY_SURFACE:
      if (!pvIn) return 5;
      if (cjIn) return 3;
      if (!pvOut) return 6;
      if (cjOut != DRVREQ_PRIMARY_SURFACE_SIZE) return 4;
      return GetPrimarySurface(p, pvOut);
    case DRVREQ_READ_REGISTERS: {
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_REGISTERS_MIN_SIZE || Dword(pvIn, 0) < DRVREQ_REGISTERS_MIN_SIZE) return 3;
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_REGISTERS_MIN_SIZE) return 4;
      const ULONG first = Dword(pvIn, 1), count = (cjOut - 8) / 4;
      if (!RegistersInBlock(first, count)) return 3;
      if (!(ulQueueFlags(p) & QS_FLAG_RUNNING) || !p->pulRegisters) return 1;
      SetDword(pvOut, 0, cjOut);
      SetDword(pvOut, 1, first);
      for (ULONG i = 0; i < count; ++i) SetDword(pvOut, 2 + i, ReadRequestRegister(p, first + i));
      return 0;
    }
    case DRVREQ_WRITE_REGISTERS: {
      if (!pvIn) return 5;
      const ULONG size = cjIn >= 4 ? Dword(pvIn, 0) : 0;
      // The size field says how many values follow; it may not claim more than the payload holds.
      if (cjIn < DRVREQ_REGISTERS_MIN_SIZE || size < DRVREQ_REGISTERS_MIN_SIZE || size > cjIn) return 3;
      if (pvOut || cjOut) return 4;
      const ULONG first = Dword(pvIn, 1), count = (size - 8) / 4;
      if (!RegistersInBlock(first, count)) return 3;
      if (!(ulQueueFlags(p) & QS_FLAG_RUNNING) || !p->pulRegisters) return 1;
      for (ULONG i = 0; i < count; ++i) WriteRequestRegister(p, first + i, Dword(pvIn, 2 + i));
      return 0;
    }
    case DRVREQ_MINIPORT_VALUE: {
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_MINIPORT_VALUE_SIZE) return 3;
      const ULONG sub = Dword(pvIn, 1);
      if (sub == DRVREQ_VALUE_VIEW_FLAGS) {
        if (!pvOut) return 6;
        if (cjOut < DRVREQ_MINIPORT_VALUE_SIZE) return 4;
        ULONG flags = 0, returned = 0;
        const BOOL ok = bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_VIEW_FLAGS, nullptr, 0, &flags, sizeof flags,
                                         &returned) &&
                        returned >= sizeof flags;
        std::memset(pvOut, 0, DRVREQ_MINIPORT_VALUE_SIZE);
        SetDword(pvOut, 0, DRVREQ_MINIPORT_VALUE_SIZE);
        SetDword(pvOut, 1, DRVREQ_VALUE_VIEW_FLAGS);
        SetDword(pvOut, 2, ok ? flags : 0);
        return ok ? 0 : 1;
      }
      if (sub == DRVREQ_VALUE_GAME_GAMMA) {
        ULONG value = Dword(pvIn, 2);
        return bMiniportRequest(p->hDriver, IOCTL_MP_SET_GAME_GAMMA, &value, sizeof value, nullptr, 0) ? 0 : 1;
      }
      return 1;
    }
    case DRVREQ_GET_ADAPTER_CONFIG:
      static_assert(DRVREQ_ADAPTER_CONFIG_SIZE == sizeof(MP_BUS_CAPS), "the miniport's bus-settings record");
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_ADAPTER_CONFIG_SIZE) return 4;
      return bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_BUS_CAPS_REQUEST, nullptr, 0, pvOut, DRVREQ_ADAPTER_CONFIG_SIZE)
                 ? 0
                 : 1;
    case DRVREQ_MINIPORT_BLOCK32:
      // The payload is the message header the miniport takes whole; the reply's length is the header's
      // capacity plus its header, which the miniport holds to the output's size.
      static_assert(sizeof(MP_MESSAGE) == 32, "the miniport's message header");
      if (!pvIn) return 5;
      if (cjIn != sizeof(MP_MESSAGE)) return 3;
      if (!pvOut) return 6;
      if (cjOut < sizeof(MP_MESSAGE)) return 4;
      return bMiniportRequest(p->hDriver, IOCTL_MP_GET_MESSAGE, pvIn, sizeof(MP_MESSAGE), pvOut, cjOut) ? 0 : 1;
    case DRVREQ_MINIPORT_READ:
      if (!pvOut) return 6;
      if (cjOut < 5) return 4;
      return bMiniportRequest(p->hDriver, IOCTL_MP_QUERY_CAPABILITY_STRINGS, nullptr, 0, static_cast<BYTE*>(pvOut) + 4,
                              cjOut - 4)
                 ? 0
                 : 1;
    case DRVREQ_MINIPORT_BLOCK192:
      if (!pvIn) return 5;
      if (cjIn != 192) return 3;
      if (!pvOut) return 6;
      if (cjOut != 192) return 4;
      return bMiniportRequest(p->hDriver, IOCTL_MP_CAIL_I2C_TRANSFER, pvIn, 192, pvOut, 192) ? 0 : 1;
    case DRVREQ_MINIPORT_BLOCK64:
      if (!pvIn) return 5;
      if (cjIn != 64) return 3;
      if (!pvOut) return 6;
      if (cjOut < 64) return 4;
      return bMiniportRequest(p->hDriver, IOCTL_MP_SET_NORTHBRIDGE_OPTIONS, pvIn, 64, pvOut, 64) ? 0 : 1;
    case DRVREQ_MINIPORT_BLOCK576:
      // The miniport's record and reply, nothing past them.
      if (!pvIn) return 5;
      if (cjIn < MP_COMPARE_ADAPTERS_BYTES) return 3;
      if (!pvOut) return 6;
      if (cjOut < 8) return 4;
      return bMiniportRequest(p->hDriver, IOCTL_MP_COMPARE_ADAPTERS, pvIn, MP_COMPARE_ADAPTERS_BYTES, pvOut, 8) ? 0 : 1;
    case DRVREQ_MINIPORT_STATE_ON:
    case DRVREQ_MINIPORT_STATE_OFF: {
      if (!pvIn) return 5;
      if (cjIn != DRVREQ_CLIENT_STATE_SIZE) return 3;
      const bool on = ulCode == DRVREQ_MINIPORT_STATE_ON;
      MP_CLIENT_EVENT_REQUEST r{nullptr, Dword(pvIn, 1), on ? 1u : 0u};
      const BOOL ok = bMiniportRequest(p->hDriver, on ? IOCTL_MP_SET_CLIENT_EVENT : IOCTL_MP_REGISTER_EVENT, &r,
                                       MP_CLIENT_EVENT_REQUEST_SIZE, nullptr, 0);
      return ok ? 0 : (on ? 7 : 1);
    }
    case DRVREQ_ACQUIRE_COUNT:
    case DRVREQ_RELEASE_COUNT:
      return CountRequest(p, ulCode == DRVREQ_ACQUIRE_COUNT, cjIn, pvIn);
    case DRVREQ_TIMER_CONTROL:
      return TimerControl(p, cjIn, pvIn, cjOut, pvOut);
    case DRVREQ_TIMER_POLL:
      return TimerPoll(p);
    case DRVREQ_GET_MINIPORT_TABLE: {
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_MINIPORT_TABLE_SIZE) return 4;
      BYTE* out = static_cast<BYTE*>(pvOut);
      if (!bMiniportRequest(p->hDriver, IOCTL_MP_FETCH_BLACK_BOX, nullptr, 0, out + DRVREQ_MINIPORT_TABLE_HEAD,
                            DRVREQ_MINIPORT_TABLE_BOX))
        return 1;
      // The strap on which the mode set switches OpenGL off (register 7 bit 29, chips that carry it).
      const bool strap = !(ulCap(p, 4) & 0x10) && p->pulRegisters && (ulReadRegister(p, 0x1C) & 0x20000000);
      std::memset(out, 0, DRVREQ_MINIPORT_TABLE_HEAD);
      SetDword(out, 0, DRVREQ_MINIPORT_TABLE_SIZE);
      SetDword(out, 1, strap ? 3 : 2);
      SetDword(out, 2, strap ? 1 : 0);
      return 0;
    }
    case DRVREQ_SET_PIXEL_FORMAT: {
      if (!pvIn) return 5;
      if (cjIn != DRVREQ_PIXEL_FORMAT_SIZE) return 3;
      const ULONG a = Dword(pvIn, 1), b = Dword(pvIn, 2), c = Dword(pvIn, 3);
      if (b & DRVREQ_PIXEL_FORMAT_ALT)
        p->aflDriverOptions[0] |= OPT1_DRIVER_NO_BLT;
      else
        p->aflDriverOptions[0] &= ~OPT1_DRIVER_NO_BLT;
#ifndef TQ_BOARD_BUILD  // a board of an array has no line routines of its own
      bInitLineFuncs(p, 1);
#endif
      if (b & DRVREQ_PIXEL_FORMAT_IDLE) vWaitEngineIdle(p);
      if (p->controller.SetPixelFormatField) p->controller.SetPixelFormatField(p, a, b, c);
      return 0;
    }
    case DRVREQ_GET_BUS_INFO:
      return BusInfo(p, cjIn, cjOut, pvOut);
    case DRVREQ_GET_ADAPTER_TABLES:
      return AdapterTables(p, cjIn, cjOut, pvOut);
    case DRVREQ_SIGNAL_CLIENTS:
      return ulSignalClients(p, cjIn, pvIn, cjOut, pvOut);
    case DRVREQ_GET_VERSION:
      if (cjIn != 0 || pvIn) return 3;
      if (!pvOut || cjOut != 4) return 4;
      SetDword(pvOut, 0, DRV_INTERFACE_VERSION);
      return 0;
    case DRVREQ_REGISTER_CLIENT:
      if (bFromUser) return 2;
      if (!pvIn) return 5;
      return ulRegisterClient(p, cjIn, pvIn);
    case DRVREQ_UNREGISTER_CLIENT:
      if (bFromUser) return 2;
      if (!pvIn) return 5;
      return ulUnregisterClient(p, cjIn, pvIn);
    case DRVREQ_WRITE_REGISTRY_VALUE:
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_REGISTRY_VALUE_SIZE) return 3;
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_REGISTRY_VALUE_SIZE) return 4;
      return WriteRegistryValue(p, bFromUser, cjIn, pvIn, pvOut);
    case DRVREQ_GET_ADAPTER_INFO:
    case DRVREQ_GET_CHIP_INFO:
      if (pvIn || cjIn) return 3;
      if (!pvOut) return 6;
      if (cjOut != DRVREQ_IDENTITY_SIZE) return 4;
      return ulCode == DRVREQ_GET_ADAPTER_INFO ? AdapterInfo(p, pvOut) : ChipInfo(p, pvOut);
    case DRVREQ_REGISTER_EVENT:
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_EVENT_REGISTRATION_SIZE || Dword(pvIn, 0) < DRVREQ_EVENT_REGISTRATION_SIZE) return 3;
      if (pvOut || cjOut) return 4;
      return RegisterEvent(p, pvIn);
    case DRVREQ_PASS_THROUGH:
      if (p->aflDriverOptions[1] & DRVREQ_PASS_THROUGH_BARRED) return 1;
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_PASS_THROUGH_SIZE) return 3;
      return PassThrough(p, pvIn);
    case DRVREQ_ESCAPE_SURFACE:
      if (!pvIn) return 5;
      if (cjIn != DRVREQ_ESCAPE_SURFACE_SIZE) return 3;
      return EscapeSurfaces(p, pvIn);
    case DRVREQ_SET_ADAPTER_CONFIG:
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_ADAPTER_CONFIG_SIZE) return 3;
      if (!pvOut) return 6;
      if (cjOut < 8) return 4;
      return SetAdapterConfig(p, pvIn, pvOut);
    case DRVREQ_SET_TILING:
      if (!pvIn) return 5;
      if (cjIn != DRVREQ_SET_TILING_SIZE) return 3;
      return SetTiling(p, pvIn);
    case DRVREQ_GET_DEVICE_STATE:
      // The register block's address is for kernel clients only.
      if (bFromUser) return 2;
      if (pvIn || cjIn) return 3;
      if (!pvOut) return 6;
      if (cjOut != DRVREQ_DEVICE_STATE_SIZE) return 4;
      DeviceState(p, pvOut);
      return 0;
    case DRVREQ_DAL_QUERY256:
      if (pvIn || cjIn) return 3;
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_BIOS_LIST_SIZE) return 4;
      return BiosOptionList(p, pvOut);
    case DRVREQ_DAL_SET256:
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_BIOS_LIST_SIZE) return 3;
      if (Dword(pvIn, 0) < DRVREQ_BIOS_LIST_SIZE || !(Dword(pvIn, 2) & 1)) return 2;
      if (!pvOut) return 6;
      if (cjOut < 8) return 4;
      return SetBiosOption(p, pvIn, pvOut);
    case DRVREQ_GET_DISPLAY_STATE:
      if (!pvOut) return 6;
      if (cjOut < DRVREQ_THEATER_SIZE) return 4;
      return GetTheater(p, cjIn, pvIn, pvOut);
    case DRVREQ_SET_DISPLAY_STATE:
      if (!pvIn) return 5;
      if (cjIn < DRVREQ_THEATER_SIZE) return 3;
      return SetTheater(p, pvIn);
    default:
      return 2;
  }
}

// The display layer's list of modes for a display configuration, filtered in place by what video memory
// holds (the layer has answered with success). Each kept entry's result word: 1, with 4 when an untiled
// shadow of its size fits beside it and 0xA when the shadow turned a quarter fits too. The walk is bounded
// by the reply's count and by the entries the output holds. FALSE (the escape's result is then the
// output's first dword) for a short request or output, or when no room is left for the closing entry.
constexpr ULONG kModeListCode = 0x110031;
constexpr ULONG kModeListRequestMin = 58, kModeListReplyMin = 44, kModeListAt = 28, kModeEntry = 16;
BOOL FilterModeList(PDEV* p, ULONG cjIn, const BYTE* pjIn, ULONG cjOut, BYTE* pjOut) {
  if (cjIn < kModeListRequestMin || cjOut < kModeListReplyMin) return FALSE;
  CMM_DEVICE* device = p->pAdapter ? *ppMmDeviceSlot(p->pAdapter) : nullptr;
  if (!device) return TRUE;  // nothing to ask: the layer's list stands
  auto word = [](const BYTE* b, ULONG at) {
    USHORT v;
    std::memcpy(&v, b + at, 2);
    return static_cast<ULONG>(v);
  };
  const BYTE* body = pjIn + 16;
  const ULONG tiled = (p->flStatus & PDEV_TILING) ? 1 : 0;
  const ULONG shadows = (p->flOrientation & ORIENT_CONTROLLER) ? 2 : 1;
  // The second controller's surfaces, asked with every entry.
  CMM_SURFACE_FIT_ENTRY other[3] = {};
  ULONG cOther = 0;
  if (body[19] && word(body, 28)) {
    const ULONG w = word(body, 24), h = word(body, 26), bpp = word(body, 28), turn = body[32];
    const bool quarter = turn & 0xA;
    other[cOther++] = {quarter ? h : w, quarter ? w : h, bpp, tiled};
    if (turn & 0xE)
      for (ULONG i = 0; i < shadows; ++i) other[cOther++] = {w, h, bpp, 0};
  }
  auto fits = [&](const CMM_SURFACE_FIT_ENTRY* list, ULONG c) {
    return MmService<PFN_CMM_CHECK_SURFACES_FIT>(CMMQS_ID_CMM_CHECK_SURFACES_FIT)(device, *pucRoleByte(p), list, c) !=
           FALSE;
  };
  const ULONG room = (cjOut - kModeListAt) / kModeEntry;
  const ULONG listed = std::min(Dword(pjOut, 1), room);
  ULONG kept = 0;
  for (ULONG i = 0; i < listed; ++i) {
    BYTE e[kModeEntry];
    std::memcpy(e, pjOut + kModeListAt + i * kModeEntry, sizeof e);
    const ULONG w = word(e, 2), h = word(e, 4), bpp = word(e, 6);
    if (h == 0) break;
    CMM_SURFACE_FIT_ENTRY list[1 + 3 + 4];
    ULONG c = 0;
    list[c++] = {w, h, bpp, tiled};
    for (ULONG k = 0; k < cOther; ++k) list[c++] = other[k];
    if (!fits(list, c)) continue;
    USHORT result = 1;
    if (!(e[0] & 1) && bpp != 8) {
      for (ULONG k = 0; k < shadows; ++k) list[c++] = {w, h, bpp, 0};
      if (fits(list, c)) result |= 4;
      for (ULONG k = 0; k < shadows; ++k) list[c++] = {h, w, bpp, 0};
      if (fits(list, c)) result |= 0xA;
    }
    std::memcpy(e + 10, &result, 2);
    std::memcpy(pjOut + kModeListAt + kept * kModeEntry, e, sizeof e);
    ++kept;
  }
  SetDword(pjOut, 1, kept);
  if (kept >= room) return FALSE;  // no room for the closing entry
  std::memset(pjOut + kModeListAt + kept * kModeEntry, 0, kModeEntry);
  return TRUE;
}

// A controller reconfiguration by the display layer: clients hear of it before and after (the second time
// with the old and new controllers), the engine is idle while the layer changes the controllers, and on
// success the controllers' state follows the mask the layer reports: the refresh steps, the hardware
// cursors, the tiled display start and the memory manager's client.
constexpr ULONG kReconfigureCode = 0x120003;
constexpr ULONG kEventReconfigureBegin = 0x284, kEventReconfigureEnd = 0x10488;
BOOL Reconfigure(PDEV* p, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  const ULONG before = ActiveControllers(p);
  vNotifyDisplayEvent(p, kEventReconfigureBegin, before);
  vWaitEngineIdle(p);
  const BOOL ok = bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, pvIn, cjIn, pvOut, cjOut);
  ULONG after = before;
  if (ok && (p->flStatus & PDEV_HW_USABLE)) {
    if (cjOut >= 8) p->ulNewControllerMask = Dword(pvOut, 1);
    after = p->ulNewControllerMask;
    STEP_CONTEXT refresh{};
    refresh.ppdev = p;
    refresh.bForward = 1;
    bRunSteps(&gControllerRefreshTable, &refresh);
    vCursorUpdateAll(p, TRUE, p->pAdapter && (p->pAdapter->ulFlags & SHARED_CURSOR_PARKED_2));
    if ((p->flStatus & PDEV_TILING_2) && !(p->flStatus & PDEV_PASS_THROUGH)) {
      vSetStartAddressTiled(p, PDEV_TILING_2 | PDEV_TILING_1);
      p->flStatus |= PDEV_TILING_2 | PDEV_TILING_1;
    } else if ((p->flStatus & PDEV_TILING_1) && !(p->flStatus & PDEV_PASS_THROUGH)) {
      vSetStartAddressTiled(p, PDEV_TILING_1);
      p->flStatus |= PDEV_TILING_1;
    }
    MmService<PFN_CMM_TRANSFER_CLIENT>(CMMQS_ID_CMM_TRANSFER_CLIENT)(pMmDevice(p), p->hMemClient, p->hMemClient);
  }
  vNotifyDisplayEvent(p, kEventReconfigureEnd, before | after | ActiveControllers(p));
  return ok;
}

ULONG PrivateEscape(PDEV* p, BOOL bFromUser, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  if (!pvIn) return 6;
  ULONG header[4] = {};
  std::memcpy(header, pvIn, cjIn < sizeof header ? cjIn : sizeof header);
  const ULONG code = header[1];
  if (cjIn < sizeof header || header[0] < sizeof header) return (code & 0xFFFF0000) == 0x400000 ? 3 : 4;
  BYTE* body = static_cast<BYTE*>(pvIn) + sizeof header;
  const ULONG cjBody = cjIn - sizeof header;

  if ((code & 0xFFF00000) == 0x600000) {
    if (header[2] == PRIVATE_RUN_DONE) return header[3];
    const ULONG r = MmService<PFN_CMMQS_ESCAPE>(CMMQS_ID_ESCAPE)(p->hMemClient, code, cjBody, body, cjOut, pvOut);
    if (header[2] == PRIVATE_RUN_ONCE) {
      SetDword(pvIn, 3, r);
      SetDword(pvIn, 2, PRIVATE_RUN_DONE);
    }
    return r;
  }
  if ((code & 0xFFFF0000) == 0x800000) return ulOpenGLEscape(p, code, cjBody, cjBody ? body : nullptr, cjOut, pvOut);
  if ((code & 0xFFFF0000) == 0x900000) return ulCaptureEscape(p, code, cjBody, cjBody ? body : nullptr, cjOut, pvOut);
  if ((code & 0xFFFF0000) == 0x400000)
    return PrivateRequest(p, bFromUser, code, cjBody, cjBody || bTakesEmptyPayload(code) ? body : nullptr, cjOut, pvOut);

  // The display-event family answers from the registers and the video BIOS before anything is written.
  switch (code) {
    case DRVREQ_GET_EVENT_STATUS:
      return ulGetEventStatus(p, cjOut, pvOut);
    case DRVREQ_GET_DISPLAY_STATUS:
      return ulGetDisplayStatus(p, cjOut, pvOut);
    case DRVREQ_DAL_SERVICE:
      return ulDalServiceRequest(p, cjIn, pvIn, cjOut, pvOut);
    default:
      break;
  }

  // The display layer's requests and the driver's small event family.
  SetDword(pvIn, 3, p->ulView);
  ULONG substitute[2] = {};
  if (!pvOut || cjOut < 4) {
    pvOut = substitute;
    cjOut = sizeof substitute;
  }
  BOOL ok = FALSE;
  switch (code) {
    case kModeListCode:
      ok = bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, pvIn, cjIn, pvOut, cjOut) &&
           FilterModeList(p, cjIn, static_cast<const BYTE*>(pvIn), cjOut, static_cast<BYTE*>(pvOut));
      break;
    case kReconfigureCode:
      ok = Reconfigure(p, cjIn, pvIn, cjOut, pvOut);
      break;
    case 0x120011:
    case 0x120012:
    case 0x120013:
      ok = FALSE;
      break;
    case 0x140016:
      return ulCall3DVPEAccess(p, cjIn, pvIn, cjOut, pvOut);
    case 0x140018:
      ok = bPassThroughQuiesced(p, cjIn, pvIn, cjOut, pvOut) == 0;
      break;
    case 0x140019:
      ok = bPassThroughModeSet(p, cjIn, pvIn, cjOut, pvOut) == 0;
      break;
    case DRVREQ_EVENTS_VERSION:
      if (cjOut >= 8) {
        SetDword(pvOut, 0, 8);
        SetDword(pvOut, 1, 0x10004);
        ok = TRUE;
      }
      break;
    default:
      ok = bMiniportRequest(p->hDriver, IOCTL_MP_DAL_REQUEST, pvIn, cjIn, pvOut, cjOut);
      break;
  }
  return ok ? 0 : Dword(pvOut, 0);
}

}  // namespace

TQ_BEGIN_NAMES

ULONG ulEscapeBody(SURFOBJ* pso, BOOL bFromUser, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  PDEV* p = pso ? ppdevChecked(pso->dhpdev) : nullptr;
  if (!p) return static_cast<ULONG>(-1);
  if (!pvIn) cjIn = 0;
  if (!pvOut) cjOut = 0;
  switch (iEsc) {
    case ESC_QUERYESCSUPPORT:
      return QuerySupport(p, cjIn, pvIn);
#ifndef TQ_BOARD_BUILD  // a board leaves these to the spanning device: -1 as any code it does not handle
    case ESC_SPAN_LAYOUT:
      return SpanLayout(p, cjOut, pvOut);
    case ESC_GET_ARRAY_CONFIG:
      if (!pvOut || cjOut < sizeof(MP_ARRAY_CONFIG)) return 0;
      return bMiniportRequest(p->hDriver, IOCTL_MP_GET_ARRAY_CONFIG, nullptr, 0, pvOut, cjOut) ? 1 : 0;
    case ESC_SET_ARRAY_CONFIG:
      if (!pvIn || cjIn < sizeof(MP_ARRAY_CONFIG)) return 0;
      return bMiniportRequest(p->hDriver, IOCTL_MP_SET_ARRAY_CONFIG, pvIn, cjIn, nullptr, 0) ? 1 : 0;
#endif
    case ESC_SET_POWER_STATE: {
      if (!pvIn || cjIn < 4) return 2;
      ULONG state = Dword(pvIn, 0);
      if (state < 1 || state > 4) return static_cast<ULONG>(-1);
      return bMiniportRequest(p->hDriver, IOCTL_VIDEO_SET_POWER_MANAGEMENT, &state, sizeof state, nullptr, 0)
                 ? 1
                 : static_cast<ULONG>(-1);
    }
#ifndef TQ_BOARD_BUILD
    case ESC_OPENGL_CMD:
      return OpenGlCmd(p, cjIn, pvIn, cjOut, pvOut);
    case ESC_OPENGL_GETINFO:
      return OpenGlGetInfo(p, cjIn, pvIn, cjOut, pvOut);
#endif
    case ESC_WNDOBJ_SETUP: {
      if (!pvIn || cjIn < 4 || cjOut != 0) return 2;
      // The window value: a whole handle when the input holds one, else its first dword.
      ULONG_PTR window = Dword(pvIn, 0);
      if (cjIn >= sizeof(ULONG_PTR)) std::memcpy(&window, pvIn, sizeof window);
      if (bOpenGLCreateWndObj(p, pso, window)) return 0;
      using PfnSetupWindow = BOOL (*)(ULONG_PTR, CMM_CLIENT*, PVOID);
      if (auto setup = MmService<PfnSetupWindow>(CMMQS_ID_QS_SETUP_WINDOW))
        setup(reinterpret_cast<ULONG_PTR>(pMmDevice(p)), p->hMemClient, reinterpret_cast<PVOID>(window));
      return 0;
    }
    case ESC_PRIVATE_REQUEST:
      return PrivateEscape(p, bFromUser, cjIn, pvIn, cjOut, pvOut);
    case ESC_DRIVER_PRESENT:
      return 1;
    case ESC_UNLOAD_3D_MODULE:
      vCall3DDisableDD(p);
      vCall3DExitDD(p);
      vClearClientMasks(p);  // the module's registrations die with it
      p->pContext3D = nullptr;
      return bUnload3DModule(p) ? 1 : 0;
    case ESC_LOAD_3D_MODULE:
      return bBind3DModule(p) ? 1 : 0;
    default:
      return static_cast<ULONG>(-1);
  }
}

ULONG ulEscapeDispatch(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  return ulEscapeBody(pso, FALSE, iEsc, cjIn, pvIn, cjOut, pvOut);
}

ULONG ulModuleEscape(PDEV* ppdev, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  SURFOBJ so{};
  so.dhpdev = reinterpret_cast<DHPDEV>(ppdev);
  return ulEscapeDispatch(&so, iEsc, cjIn, pvIn, cjOut, pvOut);
}

ULONG DrvEscape(SURFOBJ* pso, ULONG iEsc, ULONG cjIn, PVOID pvIn, ULONG cjOut, PVOID pvOut) {
  PDEV* p = pso ? ppdevChecked(pso->dhpdev) : nullptr;
  if (!p) return static_cast<ULONG>(-1);
  if (!pvIn) cjIn = 0;
  BOOL heavy = !(p->flStatus & PDEV_HW_USABLE);
  if (iEsc == ESC_PRIVATE_REQUEST && cjIn >= 16 && Dword(pvIn, 1) == 0x600401) heavy = TRUE;
  if (iEsc == ESC_OPENGL_CMD && cjIn >= 20 && Dword(pvIn, 0) == 0x00010016 && Dword(pvIn, 4) == 1) heavy = TRUE;
  if (heavy) {
    vBeginHeavyOp(W_ESCAPE_LOCKED);
    const ULONG r = ulEscapeBody(pso, TRUE, iEsc, cjIn, pvIn, cjOut, pvOut);
    vEndHeavyOp(W_ESCAPE_LOCKED);
    return r;
  }
  const LIGHT_STATE st = bBeginLightOp(L_ESCAPE);
  const ULONG r = ulEscapeBody(pso, TRUE, iEsc, cjIn, pvIn, cjOut, pvOut);
  vEndLightOp(L_ESCAPE, st);
  return r;
}

TQ_END_NAMES
