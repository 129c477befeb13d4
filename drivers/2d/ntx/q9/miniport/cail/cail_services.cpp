// The library's use of the caller's services and of the register accessors: every hardware access,
// ROM byte, delay and registry value goes through here.
#include <cstring>

#include "cail_context.h"
#include "win/video.h"

namespace cail {

// The size field doubles as the validity mark: a null pointer, or a block whose ulSize differs
// from CAIL_CONTEXT_SIZE, gives null. Entry points that receive an untyped pointer must test the
// result before they touch a field.
CAIL_CONTEXT* Context(PVOID CailContext) {
  auto* c = static_cast<CAIL_CONTEXT*>(CailContext);
  if (!c || c->ulSize != CAIL_CONTEXT_SIZE) return nullptr;
  return c;
}

void Stall(CAIL_CONTEXT* c, ULONG microseconds) {
  if (c->Services.pfnStall) c->Services.pfnStall(c->pvCallerContext, microseconds);
}

// `value` starts as the fallback, so a service that reports success without storing anything still
// yields it; a missing service or a nonzero result returns it directly.
ULONG ReadRegistryDword(CAIL_CONTEXT* c, PCWSTR name, ULONG fallback) {
  ULONG value = fallback;
  if (!c->Services.pfnReadRegistryDword || c->Services.pfnReadRegistryDword(c->pvCallerContext, name, fallback, &value))
    return fallback;
  return value;
}

namespace {
// The sum is formed in 64 bits because offset 0xFFFFFFFF with length 4 would wrap to 3 in 32 bits
// and pass. Offset 0xFC with length 4 ends at 256 and is accepted, 0xFD is not.
bool ConfigRange(ULONG offset, ULONG length) {
  return length != 0 && length <= 256 && static_cast<ULONGLONG>(offset) + length <= 256;
}

// An access of the adapter's own or its partner function's configuration through `service`.
template <class Service>
ULONG OwnConfig(CAIL_CONTEXT* c, Service service, PVOID buffer, ULONG offset, ULONG length) {
  if (!service || !ConfigRange(offset, length)) return CAIL_ERR_FAILED;
  ULONG moved = 0;
  ULONG r = service(c->pvCallerContext, buffer, offset, length, &moved);
  // The service's own error code goes through unchanged; a success that moved fewer bytes than
  // asked becomes CAIL_ERR_FAILED, so CAIL_OK means the full length was transferred.
  return r ? r : (moved == length ? CAIL_OK : CAIL_ERR_FAILED);
}
}  // namespace

ULONG ReadPciConfig(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length) {
  return OwnConfig(c, c->Services.pfnReadPciConfig, buffer, offset, length);
}
ULONG WritePciConfig(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length) {
  return OwnConfig(c, c->Services.pfnWritePciConfig, buffer, offset, length);
}
ULONG ReadPartnerConfig(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length) {
  return OwnConfig(c, c->Services.pfnReadPartnerConfig, buffer, offset, length);
}
ULONG WritePartnerConfig(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length) {
  return OwnConfig(c, c->Services.pfnWritePartnerConfig, buffer, offset, length);
}

ULONG ReadBusConfig(CAIL_CONTEXT* c, ULONG slot, ULONG offset, PVOID buffer, ULONG length) {
  if (!c->Services.pfnReadBusConfig || !ConfigRange(offset, length)) return CAIL_ERR_FAILED;
  ULONG moved = 0;
  // Unlike the adapter's own configuration services, this one gets a constant 0 as its first
  // argument instead of the caller's context.
  ULONG r = c->Services.pfnReadBusConfig(0, slot, offset, buffer, length, &moved);
  return r ? r : (moved == length ? CAIL_OK : CAIL_ERR_FAILED);
}

ULONG WriteBus0Config(CAIL_CONTEXT* c, ULONG slot, ULONG offset, const void* buffer, ULONG length) {
  if (!c->Services.pfnWriteBusConfig || !buffer || !ConfigRange(offset, length)) return CAIL_ERR_FAILED;
  ULONG moved = 0;
  ULONG r = c->Services.pfnWriteBusConfig(0, slot, offset, const_cast<void*>(buffer), length, &moved);
  return r ? r : (moved == length ? CAIL_OK : CAIL_ERR_FAILED);
}

PVOID AllocMemory(CAIL_CONTEXT* c, ULONG size, ULONG kind) {
  PVOID block = nullptr;
  if (!c->Services.pfnAllocMemory || c->Services.pfnAllocMemory(c->pvCallerContext, size, &block, kind)) return nullptr;
  return block;
}

void FreeMemory(CAIL_CONTEXT* c, PVOID block) {
  if (block && c->Services.pfnFreeMemory) c->Services.pfnFreeMemory(c->pvCallerContext, block);
}

// The ROM's own size byte bounds every read; a ROM that does not give one is read by no one.
ULONG ReadRom(CAIL_CONTEXT* c, PVOID buffer, ULONG offset, ULONG length) {
  if (!c->Services.pfnReadRom || !buffer) return CAIL_ERR_FAILED;
  // Zero in ulRomLimit means the size is not known yet. Byte 2 of the image counts 512-byte
  // blocks, so 0x60 gives 96 * 512 = 49152. A failure leaves the field at zero and the next call
  // tries again.
  if (c->ulRomLimit == 0) {
    UCHAR blocks = 0;
    if (c->Services.pfnReadRom(c->pvCallerContext, &blocks, 2, 1) || blocks == 0) return CAIL_ERR_FAILED;
    c->ulRomLimit = ULONG(blocks) * 512;
  }
  // This test has to stay behind the size lookup: ReadRomEntry passes length 0 just to have
  // ulRomLimit filled in.
  if (length == 0) return CAIL_OK;
  if (static_cast<ULONGLONG>(offset) + length > c->ulRomLimit) return CAIL_ERR_FAILED;
  return c->Services.pfnReadRom(c->pvCallerContext, buffer, offset, length) ? CAIL_ERR_FAILED : CAIL_OK;
}

// Returns how many bytes were read, cut off at the end of the image, with the rest of the buffer
// zero. With a limit of 49152, offset 49150 and want 6, two bytes are read and four stay zero.
ULONG ReadRomEntry(CAIL_CONTEXT* c, ULONG offset, UCHAR* buffer, ULONG want) {
  std::memset(buffer, 0, want);
  if (ReadRom(c, buffer, offset, 0)) return 0;  // learns the image size
  if (offset >= c->ulRomLimit) return 0;
  const ULONG n = want < c->ulRomLimit - offset ? want : c->ulRomLimit - offset;
  return ReadRom(c, buffer, offset, n) ? 0 : n;
}

bool ReadRom16(CAIL_CONTEXT* c, ULONG offset, USHORT* value) {
  UCHAR b[2];
  if (ReadRom(c, b, offset, 2)) return false;
  *value = USHORT(b[0] | b[1] << 8);
  return true;
}

// ---- registers ----

namespace {
volatile ULONG* Aperture(CAIL_CONTEXT* c, ULONG param) {
  return reinterpret_cast<volatile ULONG*>(c->aParam[param]);
}
constexpr ULONG kApertureDwords = kApertureRegisters;
}  // namespace

ULONG ReadReg(CAIL_CONTEXT* c, ULONG index) {
  volatile ULONG* base = Aperture(c, CAIL_PARAM_REGISTER_BASE);
  // The index counts 32-bit registers, so index 93 is byte offset 0x174. Without a mapped
  // aperture, or beyond its end, reads give 0 and writes are dropped, which a caller cannot tell
  // from a register holding 0.
  if (!base || index >= kApertureDwords) return 0;
  return VideoPortReadRegisterUlong(base + index);
}

void WriteReg(CAIL_CONTEXT* c, ULONG index, ULONG value) {
  volatile ULONG* base = Aperture(c, CAIL_PARAM_REGISTER_BASE);
  if (!base || index >= kApertureDwords) return;
  VideoPortWriteRegisterUlong(base + index, value);
}

ULONG ReadReg2(CAIL_CONTEXT* c, ULONG index) {
  volatile ULONG* base = Aperture(c, CAIL_PARAM_REGISTER_BASE2);
  if (!base || index >= kApertureDwords) return 0;
  return VideoPortReadRegisterUlong(base + index);
}

void WriteReg2(CAIL_CONTEXT* c, ULONG index, ULONG value) {
  volatile ULONG* base = Aperture(c, CAIL_PARAM_REGISTER_BASE2);
  if (!base || index >= kApertureDwords) return;
  VideoPortWriteRegisterUlong(base + index, value);
}

constexpr ULONG kIndexReg = 0, kDataReg = 1, kPllIndexReg = 2, kPllDataReg = 3;

ULONG ReadIndexed(CAIL_CONTEXT* c, ULONG byteOffset) {
  // The data register acts on whatever the index register selects, so nothing may touch the index
  // between these two accesses.
  WriteReg(c, kIndexReg, byteOffset | 0x80000000u);
  return ReadReg(c, kDataReg);
}

void WriteIndexed(CAIL_CONTEXT* c, ULONG byteOffset, ULONG value) {
  WriteReg(c, kIndexReg, byteOffset | 0x80000000u);
  WriteReg(c, kDataReg, value);
}

namespace {
// Some chips need the PLL index register rewritten with its index and write-enable bits clear after an access.
void TouchPllIndex(CAIL_CONTEXT* c) {
  ULONG saved = ReadReg(c, kPllIndexReg);
  // 0xBF covers index bits 0-5 and write-enable bit 7 while bit 6 is kept. The data read is done
  // for its effect on the chip, and its result is dropped.
  WriteReg(c, kPllIndexReg, saved & ~0xBFu);
  ReadReg(c, kPllDataReg);
  WriteReg(c, kPllIndexReg, saved);
}
}  // namespace

ULONG ReadPll(CAIL_CONTEXT* c, ULONG index) {
  ULONG saved = ReadReg(c, kPllIndexReg);
  // Bit 7 is cleared together with the old index so that the access is a read; bit 6 and
  // everything above bit 7 stay as found.
  WriteReg(c, kPllIndexReg, (saved & 0xFFFFFF40u) | (index & 0x3F));
  // These reads look unused but are part of the access on chips with this capability bit; removing
  // them changes the bus sequence before the real data read.
  if (c->aulCaps[3] & Bit(23)) {
    ReadReg(c, kPllDataReg);
    ReadReg(c, 20);
  }
  ULONG value = ReadReg(c, kPllDataReg);
  WriteReg(c, kPllIndexReg, saved);
  if (c->aulCaps[3] & Bit(19)) TouchPllIndex(c);
  return value;
}

void WritePll(CAIL_CONTEXT* c, ULONG index, ULONG value) {
  ULONG saved = ReadReg(c, kPllIndexReg);
  // Bit 7 opens the PLL for writing. With a saved value of 0, index 13 makes this 0x8D; the
  // restore at the end puts the former write-enable state back.
  WriteReg(c, kPllIndexReg, (saved & 0xFFFFFFC0u) | (index & 0x3F) | 0x80);
  const bool settle = c->aulCaps[4] & Bit(10);
  if (settle) ReadReg(c, 20);
  WriteReg(c, kPllDataReg, value);
  if (settle) {
    Stall(c, 5);
    ReadReg(c, 20);
  }
  WriteReg(c, kPllIndexReg, saved);
  if (c->ulFamily == 44 && Param(c, CAIL_PARAM_REVISION_CLASS) == 1) TouchPllIndex(c);
}

// Bits set in `mask` are the ones kept, and `value` is ORed in. Byte 2 with value 3 and mask 0
// turns 0x12345678 into 0x12035678; mask 0xFF keeps the whole byte and only adds bits.
void ChangePllByte(CAIL_CONTEXT* c, ULONG index, ULONG byteNumber, ULONG value, ULONG mask) {
  const unsigned s = 8 * (byteNumber & 3);
  ULONG old = ReadPll(c, index);
  ULONG keep = ((mask & 0xFF) << s) | ~(0xFFu << s);
  WritePll(c, index, (old & keep) | ((value & 0xFF) << s));
}

// The index is kept to its 8 bits so that no index a ROM table or caller passes can turn a read into
// a write through the write-enable bit.
ULONG ReadMc(CAIL_CONTEXT* c, ULONG index) {
  WriteReg(c, kMcIndexReg, index & kMcIndexMask);
  return ReadReg(c, kMcDataReg);
}

void WriteMc(CAIL_CONTEXT* c, ULONG index, ULONG value) {
  WriteReg(c, kMcIndexReg, (index & kMcIndexMask) | kMcWriteEnable);
  WriteReg(c, kMcDataReg, value);
}

}  // namespace cail
