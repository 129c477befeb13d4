// Requests answered by the two in-house libraries: the multimedia library's private requests, the
// display layer's overlay, orientation and display limits, the capability strings, and the ASIC-init
// library's clocks, I2C transfers, north-bridge setting, special requests and clock gating.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "mp_request_buffers.h"
#include "inc/cail.h"
#include "inc/mmlib.h"
#include "mp_core.h"
#include "inc/dal.h"
#include "mp_dispatch.h"
#include "mp_display.h"
#include "mp_library_requests.h"

namespace {

// Marks a source that a row doesn't use. CapabilityWord compares against it before indexing,
// because 0xFFFFFFFF as an index would reach far past both arrays.
constexpr ULONG kNoBit = 0xFFFFFFFF;
// One name of the capability string and where its bit comes from. A row with kNoBit in both source
// fields is not decided by the table pass: CapabilityWord sets its bit beforehand from constants
// and the layer's answers.
struct CapabilityRow {
  ULONG bit;
  const char* name;
  ULONG capBit;   // bit number over the capability dwords, or kNoBit
  ULONG kind;     // display-kind index, or kNoBit
};
// The order of the rows is also the order of the names in the string. Five rows read capability
// bit 0, so those names appear or vanish together.
constexpr CapabilityRow kCapabilities[] = {
    {0x1, "Tarvex3D", 0, kNoBit},
    {0x2, "DisplaysColour", 0, kNoBit},
    {0x4, "DisplaysManager", 0, kNoBit},
    {0x8, "DisplaysOptions", 0, kNoBit},
    {0x10, "DeviceCRT", kNoBit, 0},
    {0x20, "DeviceTV", kNoBit, 2},
    {0x40, "DeviceLCD", kNoBit, 1},
    {0x80, "DeviceDFP", kNoBit, 3},
    {0x100, "DeviceCV", kNoBit, 6},
    {0x200, "VideoOverlay", kNoBit, kNoBit},
    {0x400, "Lamberk", kNoBit, kNoBit},
    {0x800, "Revivex", 0, kNoBit},
    {0x1000, "Quellar3", kNoBit, kNoBit},
    {0x2000, "Zentho2Mobile", kNoBit, kNoBit},
    {0x4000, "Zentho2Desktop", kNoBit, kNoBit},
    {0x8000, "WorkstationConfig", 46, kNoBit},
    {0x10000, "IntegratedUMAFrameBuffer", 83, kNoBit},
};
// Row i must carry bit 1 << i, so the last row, number 16, carries 0x10000. A row added or moved
// without adjusting the bits and the count of 17 stops the build.
constexpr bool RowsInBitOrder() {
  for (unsigned i = 0; i < std::size(kCapabilities); ++i)
    if (kCapabilities[i].bit != (1u << i)) return false;
  return std::size(kCapabilities) == 17;
}
static_assert(RowsInBitOrder(), "capability rows are the 17 bits in order");
// Bit 83 is the highest capability bit the table names. It lies in dword 2, so the array needs at
// least three dwords.
static_assert(MP_CAPABILITY_DWORDS * 32 > 83, "capability bit 83 lies in the capability dwords");

// Splits a bit number into dword and position: 46 is bit 14 of dword 1, and 83 is bit 19 of dword
// 2. There is no range check, so kNoBit must be filtered out first.
bool CapBit(PHW_DEVICE_EXTENSION ext, ULONG n) { return ext->aulCaps[n / 32] & (1u << (n % 32)); }

// One layer request with the head's view; true when the layer answered.
template <typename Request, typename Reply>
bool Ask(PHW_DEVICE_EXTENSION ext, ULONG code, Request* request, Reply* reply) {
  // The request type must begin with a DAL_REQUEST. Only that header is overwritten, so fields
  // behind it that the caller filled beforehand, such as the clock boost's ulKind, reach the
  // layer, and one header variable can serve several calls.
  DAL_REQUEST& header = *reinterpret_cast<DAL_REQUEST*>(request);
  header = DAL_REQUEST{sizeof *request, code, 0, ext->ulDisplayIndex};
  reply->ulSize = sizeof *reply;
  return ulMPDalSend(ext, request, sizeof *request, reply, sizeof *reply) == DAL_RESULT_OK;
}

// The layer's part of the word: the power-state feature with more than three states, controllers with an
// overlay, and the clock boost.
ULONG CapabilityWord(PHW_DEVICE_EXTENSION ext) {
  // Bit 0x400 starts out set and is taken away again at the end for some adapters.
  ULONG word = 0x400;
  DAL_REQUEST header{};
  DAL_POWER_STATES_REPLY states{};
  // 0x1400 is the starting 0x400 plus 0x1000. When Ask fails, the && stops before the reply is
  // looked at and the word stays as it was.
  if (Ask(ext, DALREQ_ADAPTER_GET_POWER_STATES, &header, &states) && states.ulStateCount > 3) word = 0x1400;
  DAL_ADAPTER_INFO_REPLY info{};
  if (Ask(ext, DALREQ_ADAPTER_GET_INFO, &header, &info) && info.ulOverlayControllers != 0) word |= 0x200;
  DAL_CLOCK_BOOST_REQUEST boost{};
  boost.ulKind = DAL_CLOCK_BOOST_KIND;
  DAL_CLOCK_BOOST_REPLY boosted{};
  // The reply must repeat the requested kind to count. Then exactly one of the two Zentho2 bits is
  // added, chosen by bit 28 of capability dword 1.
  if (Ask(ext, DALREQ_ADAPTER_GET_CLOCK_BOOST, &boost, &boosted) && boosted.ulKind == DAL_CLOCK_BOOST_KIND)
    word |= (ext->aulCaps[1] & 0x10000000) ? 0x2000 : 0x4000;
  for (const CapabilityRow& row : kCapabilities) {
    // Either source is enough to set the bit, and the kNoBit tests must come before the array
    // reads. Bits set above are kept, since this pass only adds.
    if ((row.capBit != kNoBit && CapBit(ext, row.capBit)) ||
        (row.kind != kNoBit && ext->aulDisplayKindMasks[row.kind] != 0))
      word |= row.bit;
  }
  // Comes last so that it overrides the starting value. 0x80000 in dword 2 is bit 83, the one that
  // adds IntegratedUMAFrameBuffer, so that name and Lamberk never appear together.
  if ((ext->aulCaps[2] & 0x80000) || (ext->aulCaps[0] & MP_CAP0_NO_AGP)) word &= ~0x400u;
  return word;
}

// Null means there is no library context or the library returned zero for the parameter. Both
// callers turn that into MP_REFUSED.
PVOID ClockControl(PHW_DEVICE_EXTENSION ext) {
  if (!ext->pCailContext) return nullptr;
  return reinterpret_cast<PVOID>(ulCAILGetParameter(ext->pCailContext, CAIL_PARAM_CLOCK_CONTROL));
}

// Maps the library's result to the reply's own codes: 0 stays 0, 100 to 103 become 2 to 5, and
// anything else, 104 for example, becomes 1.
ULONG I2cResult(ULONG library) {
  switch (library) {
    case 0: return 0;
    case 100: return 2;
    case 101: return 3;
    case 102: return 4;
    case 103: return 5;
    default: return 1;
  }
}

}  // namespace

extern "C" {

ULONG ulMPIoctlMmRequest(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // Without the library the request is answered as done and nothing is touched.
  if (!(ext->ulStatusFlags & MP_STATUS_MM_PRESENT)) return MP_OK;
  // The entry is tested apart from the status flag, so a library that is marked present but lacks
  // this entry is refused. Otherwise the entry's own status is returned unchanged.
  auto entry = reinterpret_cast<PFN_MM_PRIVATE_REQUEST>(ext->apfnMmEntries[MM_ENTRY_PRIVATE_REQUEST]);
  if (!entry) return MP_REFUSED;
  return entry(ext->pMmContext, IOCTL_MP_MM_REQUEST, vrp);
}

ULONG ulMPIoctlAllocOverlay(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(MP_OVERLAY_REQUEST))) return MP_BAD_PARAMETER;
  // The lock object lives to the end of the function, so the layer call in the return statement
  // still runs under it. A lock that was not obtained fails the request.
  MPDalLock lock{ext};
  if (!lock) return MP_BAD_PARAMETER;
  MP_OVERLAY_REQUEST in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  return ulDALAllocateOverlay(ext->pDalInstance, 0, in.ulPitch, in.ulHeight, in.ulFormat) ? MP_OK : MP_BAD_PARAMETER;
}

// Reports success even when the lock is not obtained, in which case nothing is released.
ULONG ulMPIoctlFreeOverlay(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  MPDalLock lock{ext};
  if (lock) vDALReleaseOverlay(ext->pDalInstance, 0);
  return MP_OK;
}

// The answer is the status itself and no bytes are written. MP_BAD_PARAMETER stands for both no
// overlay and no lock.
ULONG ulMPIoctlQueryOverlay(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  MPDalLock lock{ext};
  return lock && bDALIsOverlayAllocated(ext->pDalInstance, 0) ? MP_OK : MP_BAD_PARAMETER;
}

ULONG ulMPIoctlSetViewState(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(MP_VIEW_STATE_REQUEST))) return MP_BAD_PARAMETER;
  const ULONG value = InputAs<MP_VIEW_STATE_REQUEST>(vrp).ulOrientation;
  // Callers count orientations from 1 and the layer from 0, so 1 to 4 become 0 to 3. Without this
  // check a 0 would wrap to 0xFFFFFFFF in the subtraction below.
  if (value < 1 || value > 4) return MP_BAD_PARAMETER;
  MPDalLock lock{ext};
  if (!lock) return MP_BAD_PARAMETER;
  return bDALSetViewOrientation(ext->pDalInstance, ext->ulDisplayIndex, value - 1) ? MP_OK : MP_BAD_PARAMETER;
}

ULONG ulMPIoctlQueryDisplayConfig(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // Both lengths must match exactly; a larger buffer is refused too.
  if (!vrp->InputBuffer || vrp->InputBufferLength != sizeof(DAL_MODE) || !vrp->OutputBuffer ||
      vrp->OutputBufferLength != sizeof(MP_DISPLAY_LIMITS))
    return MP_BAD_PARAMETER;
  DAL_MODE mode;
  std::memcpy(&mode, vrp->InputBuffer, sizeof mode);
  // Starts at zero because the reply is sent with MP_OK even when the lock is not obtained; the
  // caller then reads a width and height of 0.
  MP_DISPLAY_LIMITS limits{};
  {
    MPDalLock lock{ext};
    if (lock)
      bDALGetViewDisplayLimits(ext->pDalInstance, ext->ulDisplayIndex, &mode, &limits.ulWidth, &limits.ulHeight);
  }
  std::memcpy(vrp->OutputBuffer, &limits, sizeof limits);
  vrp->StatusBlock->Information = sizeof limits;
  return MP_OK;
}

ULONG ulMPIoctlQueryCapabilityStrings(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, sizeof(MP_CAPABILITY_STRINGS_SIZE))) return MP_BAD_PARAMETER;
  auto* out = static_cast<char*>(vrp->OutputBuffer);
  const ULONG space = vrp->OutputBufferLength;
  std::memset(out, 0, space);
  const ULONG word = CapabilityWord(ext);
  // An output of exactly this size is taken as a question for the byte count, never as a tiny
  // string buffer. Each name counts its length plus one byte.
  if (space == sizeof(MP_CAPABILITY_STRINGS_SIZE)) {
    MP_CAPABILITY_STRINGS_SIZE total{};
    for (const CapabilityRow& row : kCapabilities)
      if (word & row.bit) total.ulBytes += static_cast<ULONG>(std::strlen(row.name)) + 1;
    std::memcpy(out, &total, sizeof total);
    vrp->StatusBlock->Information = sizeof total;
    return MP_OK;
  }
  ULONG used = 0;  // bytes of the string so far, without its terminator
  // Names go in whole or not at all. The first one that doesn't fit ends the string, even if a
  // shorter one further down would have fitted.
  for (const CapabilityRow& row : kCapabilities) {
    if (!(word & row.bit)) continue;
    const ULONG separator = used ? 1 : 0;
    const ULONG length = static_cast<ULONG>(std::strlen(row.name));
    // The next name with its terminator must be shorter than the space left.
    if (separator + length + 1 >= space - used) break;
    if (separator) out[used++] = ';';
    std::memcpy(out + used, row.name, length);
    used += length;
  }
  out[used] = 0;
  // Counts the terminator: DeviceCRT and DeviceLCD alone give 9 + 1 + 9 = 19 characters, so 20
  // bytes are reported.
  vrp->StatusBlock->Information = used + 1;
  return MP_OK;
}

ULONG ulMPIoctlQueryClockInfo(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, 4) || !OutputHolds(vrp, sizeof(CAIL_CLOCK_INFO))) return MP_BAD_PARAMETER;
  PVOID control = ClockControl(ext);
  if (!control) return MP_REFUSED;
  CAIL_CLOCK_INFO info{};
  vCAILGetClockInfo(control, &info);
  std::memcpy(vrp->OutputBuffer, &info, sizeof info);
  vrp->StatusBlock->Information = sizeof info;
  return MP_OK;
}

ULONG ulMPIoctlAdjustClocks(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  PVOID control = ClockControl(ext);
  if (!control) return MP_REFUSED;
  // Takes no value from the caller: the request can only put the PLL settings from the ROM back.
  vCAILRestoreRomPllSettings(static_cast<CAIL_CLOCK_CONTROL*>(control));
  return MP_OK;
}

ULONG ulMPIoctlCailI2cTransfer(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!OutputHolds(vrp, sizeof(MP_I2C_TRANSFER_REPLY))) return MP_BUFFER_TOO_SMALL;
  if (!InputHolds(vrp, MP_I2C_TRANSFER_HEADER_BYTES)) return MP_BAD_PARAMETER;
  MP_I2C_TRANSFER in{};
  // A short input leaves the rest of the structure zero, and a longer one is cut at the
  // structure's size. The length test that follows relies on the header check above, since its
  // subtraction would wrap for an input shorter than the header.
  std::memcpy(&in, vrp->InputBuffer, std::min<ULONG>(vrp->InputBufferLength, sizeof in));
  // The data must lie in the input and fit the library's 64-byte copy: nothing is sent otherwise.
  if (in.ulLength > MP_I2C_DATA_BYTES || vrp->InputBufferLength - MP_I2C_TRANSFER_HEADER_BYTES < in.ulLength)
    return MP_BAD_PARAMETER;
  ULONG line;
  // The caller names a line by a single bit and the library by a number, and the order differs: 2
  // becomes 4, 4 becomes 2 and 8 becomes 3. Any other value ends with MP_OK, nothing sent and no
  // reply written.
  switch (in.ulLine) {
    case 1: line = 1; break;
    case 2: line = 4; break;
    case 4: line = 2; break;
    case 8: line = 3; break;
    default: return MP_OK;
  }
  if (in.ulOperation != CAIL_I2C_READ && in.ulOperation != CAIL_I2C_WRITE) return MP_OK;
  if (!ext->pCailContext) return MP_REFUSED;
  MP_I2C_TRANSFER_REPLY reply{};
  CAIL_I2C_REQUEST request{};
  request.ulSize = CAIL_I2C_REQUEST_SIZE;
  request.ulLine = line;
  request.ulReadAddress = in.ulReadAddress;
  // The read lands in the reply after its header.
  request.ulReadCount = std::min<ULONG>(in.ulReadCount, sizeof reply.aucData);
  request.ulWriteAddress = in.ulWriteAddress;
  request.ulWriteCount = in.ulLength;
  request.ulOperation = in.ulOperation;
  request.ulSpeedKhz = in.ulSpeedKhz;
  request.pucWriteData = in.aucData;
  // The request points into the local input copy and the local reply, so both must outlive the
  // transaction.
  request.pucReadBuffer = reply.aucData;
  const ULONG result = I2cResult(ulCAILI2cTransaction(ext->pCailContext, &request));
  reply.ulSize = sizeof reply;
  reply.ulVersion = MP_I2C_REPLY_VERSION;
  // A failed transfer still returns MP_OK with a full reply; the failure shows only in this field.
  // Read data is kept just for a successful read and zeroed otherwise.
  reply.ulResult = result;
  if (result == 0 && in.ulOperation == CAIL_I2C_READ) reply.ulReadCount = request.ulReadCount;
  else std::memset(reply.aucData, 0, sizeof reply.aucData);
  // Clears the whole output, including bytes past the reply. The input was copied to a local
  // first, so this does no harm if both buffers are the same memory.
  std::memset(vrp->OutputBuffer, 0, vrp->OutputBufferLength);
  std::memcpy(vrp->OutputBuffer, &reply, sizeof reply);
  vrp->StatusBlock->Information = sizeof reply;
  return MP_OK;
}

ULONG ulMPIoctlSetNorthBridgeOptions(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(MP_NORTHBRIDGE_OPTIONS)) || !OutputHolds(vrp, sizeof(MP_NORTHBRIDGE_OPTIONS)))
    return MP_BAD_PARAMETER;
  if (!ext->pCailContext) return MP_BAD_PARAMETER;
  MP_NORTHBRIDGE_OPTIONS in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  ULONG before = 0, after = 0;
  if (ulCAILApplyOptimalNorthBridge(ext->pCailContext, in.ulValue, &before, &after) != 0) return MP_BAD_PARAMETER;
  MP_NORTHBRIDGE_OPTIONS reply{};
  reply.ulSize = sizeof reply;
  // The reply has one byte for each setting, so only the low 8 bits survive: 0x1FF would be
  // reported as 0xFF.
  reply.ucOldSetting = static_cast<UCHAR>(before);
  reply.ucNewSetting = static_cast<UCHAR>(after);
  std::memcpy(vrp->OutputBuffer, &reply, sizeof reply);
  vrp->StatusBlock->Information = sizeof reply;
  return MP_OK;
}

ULONG ulMPIoctlCailRequest(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength != sizeof(MP_CAIL_SPECIAL_REQUEST)) return MP_BAD_PARAMETER;
  // Only the low 16 bits count, so 0x10000 is refused just like 0. A valid word without a library
  // context is answered MP_OK and goes nowhere.
  const ULONG word = InputAs<MP_CAIL_SPECIAL_REQUEST>(vrp).ulWord & 0xFFFF;
  if (!word) return MP_BAD_PARAMETER;
  if (ext->pCailContext) ulCAILSpecialRequest(ext->pCailContext, word);
  return MP_OK;
}

ULONG ulMPIoctlSetClockGating(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!InputHolds(vrp, sizeof(MP_CLOCK_GATING_REQUEST))) return MP_BAD_PARAMETER;
  const ULONG mode = InputAs<MP_CLOCK_GATING_REQUEST>(vrp).ulMode;
  {
    // The inner scope drops the lock before the ASIC-init library is called. If the lock is not
    // obtained, the view is left unmarked but the gating below is still applied.
    MPDalLock lock{ext};
    if (lock) {
      if (mode == 1) ulDALMarkViewActive(ext->pDalInstance, ext->ulDisplayIndex);
      else ulDALMarkViewInactive(ext->pDalInstance, ext->ulDisplayIndex);
    }
  }
  // Mode 1 marks the view active and passes false here; every other value, 0 included, marks it
  // inactive and passes true. The capability tested is bit 19 of dword 5.
  if ((ext->aulCaps[5] & 0x80000) && ext->pCailContext) ulCAILSetClockGating(ext->pCailContext, mode != 1);
  return MP_OK;
}

}  // extern "C"
