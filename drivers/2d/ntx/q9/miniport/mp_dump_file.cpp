// "C:\ZEL.DMP": the chip's state after an engine hang, for the engineers who read it. Written on the
// recovery path when "EAState" is set: a header, the indexed register file, the debug values, the PLL
// and memory-controller files, the PCI Express file, the register aperture (registers whose reads the
// chip does not survive stand as 0xDEADBEEF), the AGP aperture and the frame buffer.
#include <algorithm>
#include <cstring>
#include <iterator>

#include "mp_diagnostics.h"
#include "mp_registers.h"
#include "win/mm.h"
#include "win/ob.h"
#include "win/rtl.h"
#include "win/zw.h"

namespace {

constexpr ULONG kSkipped = 0xDEADBEEF;
constexpr ULONG kDumpEngineStatus = 912;
constexpr ULONG kEngineStatusA = 1u << 17, kEngineStatusB = 1u << 20;
constexpr ULONG kDumpCap0NoAgp = 0x100;

// Rows of registers the dump must not read: each applies when register 912 has the bits it needs and
// the chip's family is in its set (an empty set: any family).
struct SkipRow {
  ULONG ulNeeds;        // kEngineStatusA, kEngineStatusB or 0
  ULONGLONG ullFamilies;  // bit f for family code f (all below 64); 0: every family
  ULONG ulFirst, ulLast;
};
constexpr ULONGLONG Families(std::initializer_list<ULONG> codes) {
  ULONGLONG m = 0;
  for (ULONG f : codes) m |= 1ull << f;
  return m;
}
constexpr SkipRow kSkipRows[] = {
    {kEngineStatusA, 0, 0x500, 0x577},
    {kEngineStatusA, 0, 0x580, 0x765},
    {kEngineStatusA, Families({44, 45, 46, 47, 48, 49, 51, 52, 53, 54, 56}), 0xD00, 0xFFF},
    {kEngineStatusB, Families({8, 45, 46, 47, 48, 49, 51, 54}), 0x76C, 0xCFF},
    {kEngineStatusB, Families({45, 46, 54, 56}), 0xD80, 0x13FF},
    {0, Families({45, 46, 54}), 0x13D2, 0x13FF},
    {0, 0, 0x378, 0x37F},
    {0, 0, 0x13FE, 0x13FF},
    {kEngineStatusB, 0, 0x766, 0x76B},
    {kEngineStatusB, 0, 0x800, 0xCFF},
};
static_assert(std::all_of(std::begin(kSkipRows), std::end(kSkipRows), [](const SkipRow& r) { return r.ulFirst <= r.ulLast; }));

// The open dump file; every block goes to its end. A failed write ends the dump.
class DumpFile {
 public:
  DumpFile() {
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, u"\\??\\C:\\ZEL.DMP");
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, nullptr, nullptr);
    IO_STATUS_BLOCK iosb{};
    if (!NT_SUCCESS(ZwCreateFile(&handle_, GENERIC_WRITE, &attributes, &iosb, nullptr, FILE_ATTRIBUTE_NORMAL, 0,
                                 FILE_OPEN_IF, FILE_SYNCHRONOUS_IO_NONALERT | FILE_NON_DIRECTORY_FILE, nullptr, 0))) {
      handle_ = nullptr;
      return;
    }
    FILE_END_OF_FILE_INFORMATION empty{};
    ok_ = NT_SUCCESS(ZwSetInformationFile(handle_, &iosb, &empty, sizeof empty, FileEndOfFileInformation));
  }
  ~DumpFile() {
    if (handle_) ZwClose(handle_);
  }
  DumpFile(const DumpFile&) = delete;
  DumpFile& operator=(const DumpFile&) = delete;

  bool ok() const { return handle_ && ok_; }
  bool Append(const void* data, ULONG length) {
    if (!ok()) return false;
    LARGE_INTEGER end;
    end.u.HighPart = -1;
    end.u.LowPart = FILE_WRITE_TO_END_OF_FILE;
    IO_STATUS_BLOCK iosb{};
    ok_ = NT_SUCCESS(ZwWriteFile(handle_, nullptr, nullptr, nullptr, &iosb, const_cast<void*>(data), length, &end,
                                 nullptr)) &&
          iosb.Information == length;
    return ok_;
  }
  // A large block in pieces, so no piece is more than the file system takes at once.
  bool AppendLarge(const void* data, ULONGLONG length) {
    constexpr ULONG kPiece = 1u << 20;
    const auto* p = static_cast<const UCHAR*>(data);
    for (ULONGLONG done = 0; done < length;) {
      const ULONG n = static_cast<ULONG>(std::min<ULONGLONG>(kPiece, length - done));
      if (!Append(p + done, n)) return false;
      done += n;
    }
    return true;
  }

 private:
  HANDLE handle_ = nullptr;
  bool ok_ = false;
};

// Dwords read through an index/data pair into `out`: the index register keeps its other bits where
// the pair takes the index in its low bits (`mask`), and is put back afterwards.
void ReadPair(PHW_DEVICE_EXTENSION ext, ULONG index, ULONG data, ULONG mask, ULONG count, ULONG* out) {
  const ULONG saved = ulMPReadRegister(ext, index);
  for (ULONG i = 0; i < count; ++i) {
    vMPWriteRegister(ext, index, mask ? (ulMPReadRegister(ext, index) & ~mask) | (i & mask) : i);
    out[i] = ulMPReadRegister(ext, data);
  }
  vMPWriteRegister(ext, index, saved);
}

}  // namespace

extern "C" {

BOOL bMPDumpGeometry(ULONG caps4, PULONG last, PULONG indexed) {
  if (caps4 & (MP_CAP4_FAMILY_A | MP_CAP4_FAMILY_B)) {
    *last = 3455, *indexed = 512;
    return TRUE;
  }
  *indexed = 1024;
  if (caps4 & 0x100000) *last = 5146;
  else if (caps4 & MP_CAP4_FAMILY_C) *last = 5144;
  else if (caps4 & 0x2000000) *last = 16355;
  else return FALSE;
  return TRUE;
}

BOOL bMPDumpSkipsRegister(ULONG family, ULONG status, ULONG index) {
  for (const SkipRow& row : kSkipRows) {
    if (index < row.ulFirst || index > row.ulLast) continue;
    if (row.ulNeeds && !(status & row.ulNeeds)) continue;
    if (row.ullFamilies && (family >= 64 || !(row.ullFamilies & (1ull << family)))) continue;
    return TRUE;
  }
  return FALSE;
}

void vMPWriteDumpFile(PHW_DEVICE_EXTENSION ext, const MP_BLACK_BOX* record) {
  ULONG last = 0, indexed = 0;
  if (!ext->aulFindOptionsA[MP_OPT_EA_STATE] || !ext->pvRegisters ||
      !bMPDumpGeometry(ext->aulCaps[4], &last, &indexed))
    return;
  DumpFile file;
  if (!file.ok()) return;

  const ULONGLONG agpBase = ext->ullAgpApertureBase, agpSize = ext->ullAgpUsableLength;
  PVOID agp = nullptr;
  if (agpBase && agpSize) {
    PHYSICAL_ADDRESS at;
    at.QuadPart = static_cast<LONGLONG>(agpBase);
    agp = MmMapIoSpace(at, static_cast<SIZE_T>(agpSize), MmNonCached);
    if (!agp) return;
  }
  const ULONG status = ulMPReadRegister(ext, kDumpEngineStatus);
  const bool pcie = (ext->aulCaps[0] & kDumpCap0NoAgp) != 0;
  const ULONG frameBuffer = std::min(ext->ulUsableFrameBufferLength, ext->ulMappedFrameBufferLength);

  MP_DUMP_HEADER header{};
  header.ulSize = MP_DUMP_HEADER_SIZE;
  header.usVersion = 1;
  header.usDeviceId = ext->usDeviceId;
  header.ulIndexedDwords = indexed;
  header.ulDebugDwords = 3;
  header.ulPllDwords = 64;
  header.ulMcDwords = 64;
  header.ulPcieDwords = pcie ? 225 : 0;
  header.ulRegisterBase = static_cast<ULONG>(ext->aullPhysical[MP_RANGE_REGISTERS]);
  header.ulRegisterBytes = (last + 1) * 4;
  header.ullAgpBase = agp ? agpBase : 0;
  header.ulAgpSize = agp ? static_cast<ULONG>(agpSize) : 0;
  header.ulFrameBufferBase = static_cast<ULONG>(ext->aullPhysical[MP_RANGE_FRAME_BUFFER]);
  header.ulFrameBufferLength = ext->pvFrameBuffer ? frameBuffer : 0;

  bool ok = file.Append(&header, sizeof header);
  ULONG block[1024];
  if (ok) {
    for (ULONG i = 0; i < indexed; ++i) {
      vMPWriteRegister(ext, 508, i * 4);
      block[i] = ulMPReadRegister(ext, 509);
    }
    ok = file.Append(block, indexed * 4);
  }
  if (ok) ok = file.Append(record->aulDebug, sizeof record->aulDebug);
  if (ok) {
    ReadPair(ext, 2, 3, 0x3F, 64, block);
    ok = file.Append(block, 64 * 4);
  }
  if (ok) {
    ReadPair(ext, 126, 127, 0x3F, 64, block);
    ok = file.Append(block, 64 * 4);
  }
  if (ok && pcie) {
    ReadPair(ext, 12, 13, 0, 225, block);
    ok = file.Append(block, 225 * 4);
  }
  // The aperture as far as it is mapped.
  const ULONG mapped = ext->aulLength[MP_LENGTH_REGISTERS] / 4;
  for (ULONG first = 0; ok && first <= last; first += std::size(block)) {
    const ULONG n = std::min<ULONG>(std::size(block), last + 1 - first);
    for (ULONG i = 0; i < n; ++i) {
      const ULONG index = first + i;
      block[i] = bMPDumpSkipsRegister(ext->ulChipFamily, status, index) ? kSkipped
                 : index < mapped                                          ? ulMPReadRegister(ext, index)
                                                                           : 0;
    }
    ok = file.Append(block, n * 4);
  }
  if (ok && agp) ok = file.AppendLarge(agp, agpSize);
  if (ok && ext->pvFrameBuffer) file.AppendLarge(ext->pvFrameBuffer, frameBuffer);
  if (agp) MmUnmapIoSpace(agp, static_cast<SIZE_T>(agpSize));
}

}  // extern "C"
