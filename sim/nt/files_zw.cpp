// The driver-facing file calls over the machine directory.
#include <cstring>

#include "nt/files.h"
#include "nt/kernel.h"
#include "nt/rtl_text.h"
#include "win/zw.h"

using sim::nt::Files;

namespace {

// Turns the driver-facing Zw file calls into calls on the Files object of the current kernel. A
// call checks the caller's IRQL, refuses missing pointers, unknown classes and short buffers
// itself, and leaves handles, access rights and the I/O to Files. Offset translates ByteOffset for
// reads and writes, and Done stores the outcome in the status block. Most failures return before
// Done and leave that block untouched; the exceptions are a failed create that set an Information
// value and a read at the end of the file.
Files& F() { return sim::nt::Kernel::current().files(); }

// Maps a caller's ByteOffset to the offsets of Files.
NTSTATUS Offset(PLARGE_INTEGER byte_offset, bool writing, std::int64_t* out) {
  // The special offsets are negative as 64-bit numbers, so they must be recognised before the test
  // for a negative offset. A null pointer also means the current position; whether the handle has
  // one is for Files to decide.
  if (!byte_offset) {
    *out = Files::kCurrentPosition;
  } else if (byte_offset->u.HighPart == -1 && byte_offset->u.LowPart == FILE_USE_FILE_POINTER_POSITION) {
    *out = Files::kCurrentPosition;
  } else if (byte_offset->u.HighPart == -1 && byte_offset->u.LowPart == FILE_WRITE_TO_END_OF_FILE && writing) {
    *out = Files::kEndOfFile;
  } else if (byte_offset->QuadPart < 0) {
    // Also reached by a read that passes FILE_WRITE_TO_END_OF_FILE, which has a meaning for writes
    // only.
    return STATUS_INVALID_PARAMETER;
  } else {
    *out = byte_offset->QuadPart;
  }
  return STATUS_SUCCESS;
}

// Returns st so that the returned status and the stored one agree. Callers have checked iosb for
// null.
NTSTATUS Done(PIO_STATUS_BLOCK iosb, NTSTATUS st, ULONG_PTR information) {
  iosb->Status = st;
  iosb->Information = information;
  return st;
}

}  // namespace

extern "C" {

// Allocation size, file attributes and share access are unnamed and reach nothing, so share modes
// never make an open fail.
NTSTATUS ZwCreateFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                      PIO_STATUS_BLOCK IoStatusBlock, PLARGE_INTEGER, ULONG, ULONG, ULONG CreateDisposition,
                      ULONG CreateOptions, PVOID EaBuffer, ULONG EaLength) {
  sim::nt::CheckCallerIrql();
  // A null EaBuffer is fine as long as its length is 0.
  if (!FileHandle || !IoStatusBlock || (!EaBuffer && EaLength)) return STATUS_INVALID_PARAMETER;
  std::u16string_view name;
  // Has to succeed before ObjectAttributes is dereferenced for its root directory below.
  NTSTATUS st = sim::nt::ObjectName(ObjectAttributes, &name);
  if (!NT_SUCCESS(st)) return st;
  HANDLE h = nullptr;
  // A marker for "not set by create". Zero would not do, because it is a real result
  // (FILE_SUPERSEDED).
  ULONG_PTR info = ~ULONG_PTR{0};
  st = F().create(ObjectAttributes->RootDirectory, name, DesiredAccess, CreateDisposition, CreateOptions, &h, &info);
  if (info == ~ULONG_PTR{0}) return st;  // refused before anything was looked at
  if (NT_SUCCESS(st)) *FileHandle = h;
  // Reached by failures too: a collision stores its status with FILE_EXISTS, while the caller's
  // handle stays unwritten.
  return Done(IoStatusBlock, st, info);
}

// FILE_OPEN never creates, so a missing file fails with STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS ZwOpenFile(PHANDLE FileHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                    PIO_STATUS_BLOCK IoStatusBlock, ULONG ShareAccess, ULONG OpenOptions) {
  return ZwCreateFile(FileHandle, DesiredAccess, ObjectAttributes, IoStatusBlock, nullptr, 0, ShareAccess, FILE_OPEN,
                      OpenOptions, nullptr, 0);
}

NTSTATUS ZwWriteFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                     PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
  sim::nt::CheckCallerIrql();
  if (!IoStatusBlock) return STATUS_INVALID_PARAMETER;
  // The I/O is finished when the call returns; there is nothing here that would signal an event or
  // queue an APC.
  if (Event || ApcRoutine) return STATUS_NOT_SUPPORTED;
  std::int64_t offset;
  NTSTATUS st = Offset(ByteOffset, true, &offset);
  if (!NT_SUCCESS(st)) return st;
  ULONG n = 0;
  // Buffer is passed on unchecked; Files answers a null one that has a length with
  // STATUS_INVALID_PARAMETER.
  st = F().write(FileHandle, Buffer, Length, offset, &n);
  if (!NT_SUCCESS(st)) return st;
  return Done(IoStatusBlock, st, n);
}

NTSTATUS ZwReadFile(HANDLE FileHandle, HANDLE Event, PIO_APC_ROUTINE ApcRoutine, PVOID, PIO_STATUS_BLOCK IoStatusBlock,
                    PVOID Buffer, ULONG Length, PLARGE_INTEGER ByteOffset, PULONG) {
  sim::nt::CheckCallerIrql();
  if (!IoStatusBlock) return STATUS_INVALID_PARAMETER;
  if (Event || ApcRoutine) return STATUS_NOT_SUPPORTED;
  std::int64_t offset;
  NTSTATUS st = Offset(ByteOffset, false, &offset);
  if (!NT_SUCCESS(st)) return st;
  ULONG n = 0;
  st = F().read(FileHandle, Buffer, Length, offset, &n);
  // STATUS_END_OF_FILE is an error code, so it must be picked out before the general check, which
  // would return without filling the status block.
  if (st == STATUS_END_OF_FILE) return Done(IoStatusBlock, st, 0);
  if (!NT_SUCCESS(st)) return st;
  return Done(IoStatusBlock, st, n);
}

NTSTATUS ZwSetInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                              FILE_INFORMATION_CLASS cls) {
  sim::nt::CheckCallerIrql();
  if (!IoStatusBlock || !FileInformation) return STATUS_INVALID_PARAMETER;
  LARGE_INTEGER v;
  NTSTATUS st;
  // Both structures consist of a single LARGE_INTEGER, so one variable serves both. A longer
  // buffer is accepted and its excess ignored.
  switch (cls) {
    case FilePositionInformation:
      if (Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      std::memcpy(&v, FileInformation, sizeof v);
      st = F().set_position(FileHandle, v.QuadPart);
      break;
    case FileEndOfFileInformation:
      if (Length < sizeof(FILE_END_OF_FILE_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      std::memcpy(&v, FileInformation, sizeof v);
      st = F().set_end_of_file(FileHandle, v.QuadPart);
      break;
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
  if (!NT_SUCCESS(st)) return st;
  return Done(IoStatusBlock, st, 0);
}

NTSTATUS ZwQueryInformationFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock, PVOID FileInformation, ULONG Length,
                                FILE_INFORMATION_CLASS cls) {
  sim::nt::CheckCallerIrql();
  if (!IoStatusBlock || !FileInformation) return STATUS_INVALID_PARAMETER;
  switch (cls) {
    case FileStandardInformation: {
      if (Length < sizeof(FILE_STANDARD_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      std::uint64_t size;
      bool dir;
      NTSTATUS st = F().query_standard(FileHandle, &size, &dir);
      if (!NT_SUCCESS(st)) return st;
      FILE_STANDARD_INFORMATION info{};
      // Rounds up to a multiple of 4096: 12 gives 4096, 4096 stays, 4097 gives 8192 and an empty
      // file 0.
      info.AllocationSize.QuadPart = static_cast<LONGLONG>((size + 4095) & ~std::uint64_t{4095});
      info.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
      info.NumberOfLinks = 1;
      info.DeletePending = FALSE;
      info.Directory = dir ? TRUE : FALSE;
      // Built locally and copied at the end, so a failed query leaves the caller's buffer as it
      // was.
      std::memcpy(FileInformation, &info, sizeof info);
      return Done(IoStatusBlock, st, sizeof info);
    }
    case FilePositionInformation: {
      if (Length < sizeof(FILE_POSITION_INFORMATION)) return STATUS_INFO_LENGTH_MISMATCH;
      std::uint64_t pos;
      NTSTATUS st = F().position(FileHandle, &pos);
      if (!NT_SUCCESS(st)) return st;
      FILE_POSITION_INFORMATION info{};
      info.CurrentByteOffset.QuadPart = static_cast<LONGLONG>(pos);
      std::memcpy(FileInformation, &info, sizeof info);
      return Done(IoStatusBlock, st, sizeof info);
    }
    default:
      return STATUS_INVALID_INFO_CLASS;
  }
}

// Needs write access: Files refuses a read-only handle with STATUS_ACCESS_DENIED.
NTSTATUS ZwFlushBuffersFile(HANDLE FileHandle, PIO_STATUS_BLOCK IoStatusBlock) {
  sim::nt::CheckCallerIrql();
  if (!IoStatusBlock) return STATUS_INVALID_PARAMETER;
  NTSTATUS st = F().flush(FileHandle);
  if (!NT_SUCCESS(st)) return st;
  return Done(IoStatusBlock, st, 0);
}

}  // extern "C"
