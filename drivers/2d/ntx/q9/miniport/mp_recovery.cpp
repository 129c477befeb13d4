// Register access for the memory manager, the engine's soft reset and hang recovery with its registry
// log, the recovery-done message and real-mode video BIOS calls for the display drivers.
#include <cstring>

#include "inc/cail.h"
#include "inc/mmlib.h"
#include "mp_core.h"
#include "mp_diagnostics.h"
#include "mp_display.h"
#include "mp_gart.h"
#include "mp_library_requests.h"
#include "mp_registers.h"

namespace {

// Answers display driver requests, each handler taking the device extension and a request packet
// and returning a status. Register access prefers the memory-mapped range and otherwise uses an
// index and data port pair, with Access applying the request's flags to either. Hang recovery runs
// in a fixed order: snapshot, notice, chip recovery, modes, second notice, host path, message. The
// log is a string of bytes in one registry value, which is rewritten whole for each change.
constexpr WCHAR kRecoveryLog[] = u"RevivexLog";
constexpr ULONG kIoIndexProbe = 0xF00;

// The log a request names; null for an unknown id (its registry calls fail).
PCWSTR LogName(ULONG id) { return id == MP_RECOVERY_LOG_REVIVEX ? kRecoveryLog : nullptr; }

// ulCapacity goes in as the room in the buffer and is taken afterwards as the number of bytes
// read. On failure the length stays 0.
VP_STATUS ReadLog(PHW_DEVICE_EXTENSION ext, PCWSTR name, PVOID buffer, ULONG capacity, PULONG length) {
  *length = 0;
  if (!name) return ERROR_INVALID_PARAMETER;
  MP_REGISTRY_BUFFER read{capacity, buffer};
  const VP_STATUS status =
      VideoPortGetRegistryParameters(ext, const_cast<PWSTR>(name), FALSE, ulMPRegistryBufferCallback, &read);
  if (status == NO_ERROR) *length = read.ulCapacity;
  return status;
}

VP_STATUS WriteLog(PHW_DEVICE_EXTENSION ext, PCWSTR name, PVOID data, ULONG length) {
  if (!name) return ERROR_INVALID_PARAMETER;
  return VideoPortSetRegistryParameters(ext, const_cast<PWSTR>(name), data, length);
}

// The flags are tested in the order 4, 2, 1 and may be combined: masked update, plain write, then
// read back. In an update the mask names the bits to clear and the value is ORed in as given:
// 0x12345678 with mask 0xFF and value 0x9A becomes 0x1234569A. With none of these flags nothing is
// touched and the result is 0.
ULONG Access(ULONG flags, ULONG value, ULONG mask, ULONG (*read)(void*), void (*write)(void*, ULONG), void* at) {
  ULONG result = 0;
  if (flags & 4) {
    result = (read(at) & ~mask) | value;
    write(at, result);
  }
  if (flags & 2) {
    result = value;
    write(at, result);
  }
  if (flags & 1) result = read(at);
  return result;
}

// Does nothing unless the interrupt status flag is set and the memory manager has supplied a
// notify entry.
void MmNotify(PHW_DEVICE_EXTENSION ext, ULONG notice) {
  if (!(ext->ulStatusFlags & MP_STATUS_MM_INTERRUPTS)) return;
  if (auto notify = reinterpret_cast<PFN_MM_NOTIFY>(ext->apfnMmEntries[MM_ENTRY_NOTIFY])) notify(ext->pMmContext, notice);
}

}  // namespace

extern "C" {

ULONG ulMPIoctlSoftReset(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  if (!ext->pCailContext) return MP_BAD_PARAMETER;
  return ulCAILResetEngine(ext->pCailContext) == 0 ? MP_OK : MP_BAD_PARAMETER;
}

ULONG ulMPIoctlEngineRecovery(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  // Every step runs; only the chip's recovery decides the status. The snapshot comes first, while the
  // chip still shows the hang; the request's input, when there is one, is the module's client record.
  vMPTakeRecoverySnapshot(ext, vrp->InputBuffer, vrp->InputBuffer ? vrp->InputBufferLength : 0);
  MmNotify(ext, MMNOTIFY_BEFORE_POWER_DOWN);
  // A missing context counts as a failed recovery, yet the steps below still run.
  const bool recovered = ext->pCailContext && ulCAILRecoverAsic(ext->pCailContext) == 0;
  vMPReapplyModes(ext);
  // MmNotify tests this flag itself; the test here is needed for arming the timer. Both wait until
  // the modes are applied again.
  if (ext->ulStatusFlags & MP_STATUS_MM_INTERRUPTS) {
    MmNotify(ext, MMNOTIFY_AFTER_POWER_UP);
    vMPArmTimerInterrupt(ext);
  }
  vMPWriteHostPath(ext);
  bMPPostMessage(MPHandleOf(ext), ext->ulDisplayIndex, MP_RECOVERY_DONE_MESSAGE, 0, nullptr);
  return recovered ? MP_OK : MP_BAD_PARAMETER;
}

ULONG ulMPIoctlPostRecoveryDone(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET) {
  bMPPostMessage(MPHandleOf(ext), ext->ulDisplayIndex, MP_POST_RECOVERY_MESSAGE, 0, nullptr);
  return MP_OK;
}

ULONG ulMPIoctlRecoveryLog(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || !vrp->OutputBuffer) return MP_BAD_PARAMETER;
  if (vrp->InputBufferLength < MP_RECOVERY_LOG_REQUEST_SIZE || vrp->OutputBufferLength < MP_RECOVERY_LOG_REPLY_SIZE)
    return MP_BUFFER_TOO_SMALL;
  MP_RECOVERY_LOG_REQUEST in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  MP_RECOVERY_LOG_REPLY out{};
  // The reply starts as what the caller's output buffer held, so append and clear hand it back
  // unchanged and the length query replaces ulLength alone.
  std::memcpy(&out, vrp->OutputBuffer, sizeof out);
  const PCWSTR name = LogName(in.ulLogId);
  VP_STATUS status = NO_ERROR;
  switch (in.ulOperation) {
    case MP_RECOVERY_LOG_APPEND: {
      auto* buffer = static_cast<PUCHAR>(pMPAllocPool(ext, MP_POOL_PAGED, MP_RECOVERY_LOG_CAPACITY));
      if (!buffer) return ERROR_NOT_ENOUGH_MEMORY;
      ULONG length = 0;
      status = ReadLog(ext, name, buffer, MP_RECOVERY_LOG_CAPACITY, &length);
      // The strict comparison keeps room for the one new byte. A log already at capacity is left
      // as it is and the status stays NO_ERROR; a failed read also skips the write.
      if (status == NO_ERROR && length < MP_RECOVERY_LOG_CAPACITY) {
        buffer[length] = static_cast<UCHAR>(in.ulArgument);
        status = WriteLog(ext, name, buffer, length + 1);
        if (status == NO_ERROR) VideoPortFlushRegistry(ext);
      }
      vMPFreePool(ext, buffer);
      break;
    }
    case MP_RECOVERY_LOG_CLEAR: {
      // Clearing leaves a value of one zero byte instead of deleting it, so the next append finds
      // a value to read and puts its byte at index 1.
      UCHAR zero = 0;
      status = WriteLog(ext, name, &zero, 1);
      break;
    }
    case MP_RECOVERY_LOG_LENGTH: {
      // The length alone: a read into no room reports the value's length as too long.
      UCHAR none = 0;
      MP_REGISTRY_BUFFER probe{0, &none};
      out.ulLength = 0;
      if (name && VideoPortGetRegistryParameters(ext, const_cast<PWSTR>(name), FALSE, ulMPRegistryBufferCallback,
                                                 &probe) != ERROR_FILE_NOT_FOUND)
        out.ulLength = probe.ulCapacity;
      // The probe is expected to fail for lack of room, so its status is dropped. An absent value
      // or unknown log id gives length 0 with success.
      status = NO_ERROR;
      break;
    }
    case MP_RECOVERY_LOG_READ: {
      // Emptied first, so a refused, failed or zero-length read returns no length and no pointer
      // from the caller's old contents.
      out = {};
      // The caller's buffer is named by pointer: it is written only when it is resident memory.
      if (in.ulArgument && !bMPRangeResident(in.pvBuffer, in.ulArgument)) {
        status = MP_BAD_PARAMETER;
      } else if (in.ulArgument) {
        ULONG length = 0;
        status = ReadLog(ext, name, in.pvBuffer, in.ulArgument, &length);
        if (status == NO_ERROR) out = {length, in.pvBuffer};
      }
      break;
    }
    default:
      return MP_BAD_PARAMETER;
  }
  // Registry errors and a refused read buffer also arrive here, so the reply is copied out along
  // with their status; only the early returns skip it.
  std::memcpy(vrp->OutputBuffer, &out, sizeof out);
  vrp->StatusBlock->Information = MP_RECOVERY_LOG_REPLY_SIZE;
  return status;
}

ULONG ulMPIoctlAccessRegisters(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength != sizeof(MP_REGISTER_ACCESS) || !vrp->OutputBuffer ||
      vrp->OutputBufferLength != sizeof(ULONG))
    return MP_BAD_PARAMETER;
  MP_REGISTER_ACCESS in;
  std::memcpy(&in, vrp->InputBuffer, sizeof in);
  ULONG result = 0;
  // The offset is in bytes and must be aligned, inside the mapped length, and used with the chip
  // powered on. If one of these fails, the port path is tried instead.
  if (ext->pvRegisters && in.ulOffset < ext->aulLength[MP_LENGTH_REGISTERS] && in.ulOffset % 4 == 0 &&
      ext->ulPowerState == VideoPowerOn) {
    // The pointer counts ULONGs, so byte offset 0x10 becomes element 4.
    volatile ULONG* reg = static_cast<volatile ULONG*>(ext->pvRegisters) + in.ulOffset / 4;
    result = Access(
        in.ulFlags, in.ulValue, in.ulMask,
        [](void* at) { return VideoPortReadRegisterUlong(static_cast<volatile ULONG*>(at)); },
        [](void* at, ULONG v) { VideoPortWriteRegisterUlong(static_cast<volatile ULONG*>(at), v); },
        const_cast<ULONG*>(reg));
  } else if (ext->pvIoRange && ext->aulLength[MP_LENGTH_IO] >= 8) {
    // Two ULONG ports are needed, index first and data 4 bytes after it, hence the minimum length
    // of 8.
    auto* index = static_cast<PULONG>(ext->pvIoRange);
    VideoPortWritePortUlong(index, kIoIndexProbe);
    // The chip must answer the probe with its vendor id in the low 16 bits before the requested
    // offset is used; otherwise the result stays 0.
    if ((VideoPortReadPortUlong(index + 1) & 0xFFFF) == MP_CHIP_VENDOR_ID) {
      // Access takes plain function pointers, which rule out lambda captures, so the port and
      // offset travel through its single pointer argument.
      struct Port {
        PULONG index;
        ULONG offset;
      } port{index, in.ulOffset};
      result = Access(
          in.ulFlags, in.ulValue, in.ulMask,
          [](void* at) {
            auto* p = static_cast<Port*>(at);
            // The index is selected again before each data access, since the probe left it at
            // kIoIndexProbe.
            VideoPortWritePortUlong(p->index, p->offset);
            return VideoPortReadPortUlong(p->index + 1);
          },
          [](void* at, ULONG v) {
            auto* p = static_cast<Port*>(at);
            VideoPortWritePortUlong(p->index, p->offset);
            VideoPortWritePortUlong(p->index + 1, v);
          },
          &port);
    }
  }
  // A request that qualified for neither path also ends here, returning 0 with MP_OK.
  std::memcpy(vrp->OutputBuffer, &result, sizeof result);
  vrp->StatusBlock->Information = sizeof result;
  return MP_OK;
}

ULONG ulMPIoctlCallVideoBios(PHW_DEVICE_EXTENSION ext, PVIDEO_REQUEST_PACKET vrp) {
  if (!vrp->InputBuffer || vrp->InputBufferLength < sizeof(MP_VIDEO_BIOS_CALL) || !vrp->OutputBuffer ||
      vrp->OutputBufferLength < sizeof(MP_VIDEO_BIOS_CALL))
    return MP_BUFFER_TOO_SMALL;
  MP_VIDEO_BIOS_CALL call;
  std::memcpy(&call, vrp->InputBuffer, sizeof call);
  VIDEO_X86_BIOS_ARGUMENTS args{};
  // The 16-bit inputs are zero-extended, and only the low halves go back: an EAX of 0x1234004F is
  // returned as 0x004F.
  args.Eax = call.usAx;
  args.Ebx = call.usBx;
  args.Ecx = call.usCx;
  args.Edx = call.usDx;
  args.Esi = call.usSi;
  args.Edi = call.usDi;
  const BOOL done = bMPCallVideoBios(MPHandleOf(ext), &args);
  MP_VIDEO_BIOS_CALL reply{};
  reply.ulSize = sizeof reply;
  reply.usAx = static_cast<USHORT>(args.Eax);
  reply.usBx = static_cast<USHORT>(args.Ebx);
  reply.usCx = static_cast<USHORT>(args.Ecx);
  reply.usDx = static_cast<USHORT>(args.Edx);
  reply.usSi = static_cast<USHORT>(args.Esi);
  reply.usDi = static_cast<USHORT>(args.Edi);
  // The reply is written whether or not the call ran, so the returned status tells the two cases
  // apart.
  std::memcpy(vrp->OutputBuffer, &reply, sizeof reply);
  vrp->StatusBlock->Information = sizeof reply;
  // A call that never ran is not reported as done.
  return done ? MP_OK : MP_BAD_PARAMETER;
}

}  // extern "C"
