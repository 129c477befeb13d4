// Registry values of the adapter read and written for a caller. The name and the data always go through
// bounded copies of the driver's own, so the miniport never sees the caller's addresses.
#include <algorithm>
#include <cstring>

#include "tq_driver.h"
#include "tq_request.h"

namespace {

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

}  // namespace

TQ_BEGIN_NAMES

// A registry value of the adapter read for the caller. The name and the data go through copies of the
// driver's own, bounded, so the miniport never sees the caller's addresses. A user-mode caller's output
// mirrors its payload: the record (its length updated) and the value at the value's offset.
ULONG ulReqReadRegistryValue(PDEV* p, const DRVREQ_CALL& rq) {
  const BOOL bFromUser = rq.bFromUser;
  const ULONG cjIn = rq.cjIn, cjOut = rq.cjOut;
  PVOID pvIn = rq.pvIn, pvOut = rq.pvOut;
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

// A registry value of the adapter written for the caller: the name and the data are copied into bounded
// buffers of the driver's own first. The output receives a copy of the record.
ULONG ulReqWriteRegistryValue(PDEV* p, const DRVREQ_CALL& rq) {
  const BOOL bFromUser = rq.bFromUser;
  const ULONG cjIn = rq.cjIn;
  PVOID pvIn = rq.pvIn, pvOut = rq.pvOut;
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

TQ_END_NAMES
