// The library's use of the command-table interpreter: the chip as the interpreter reaches it (the
// library's register, indexed, PLL and memory-controller primitives and the caller's services), the
// table requests of the miniport, the bus-mode strap table and the post of a command-table ROM.
#include "cail_context.h"
#include "romvm/romvm.h"

using namespace cail;

namespace {

CAIL_CONTEXT* Of(PVOID p) { return static_cast<CAIL_CONTEXT*>(p); }

ULONG VmReadRegister(PVOID p, ULONG index) { return ReadReg(Of(p), index); }
VOID VmWriteRegister(PVOID p, ULONG index, ULONG value) { WriteReg(Of(p), index, value); }
ULONG VmReadIndexed(PVOID p, ULONG offset) { return ReadIndexed(Of(p), offset); }
VOID VmWriteIndexed(PVOID p, ULONG offset, ULONG value) { WriteIndexed(Of(p), offset, value); }
ULONG VmReadPll(PVOID p, ULONG index) { return ReadPll(Of(p), index); }
VOID VmWritePll(PVOID p, ULONG index, ULONG value) { WritePll(Of(p), index, value); }
ULONG VmReadMc(PVOID p, ULONG index) { return ReadMc(Of(p), index); }
VOID VmWriteMc(PVOID p, ULONG index, ULONG value) { WriteMc(Of(p), index, value); }
// The library's own configuration accessors check the range and count the bytes moved.
template <ULONG (*Access)(CAIL_CONTEXT*, PVOID, ULONG, ULONG)>
ULONG VmPciConfig(PVOID p, PVOID buffer, ULONG offset, ULONG length, PULONG moved) {
  if (Access(Of(p), buffer, offset, length)) return CAIL_ERR_FAILED;
  *moved = length;
  return CAIL_OK;
}
ULONG VmStall(PVOID p, ULONG microseconds) {
  Stall(Of(p), microseconds);
  return CAIL_OK;
}
ULONG VmAlloc(PVOID p, ULONG size, PVOID* memory, ULONG kind) {
  *memory = AllocMemory(Of(p), size, kind);
  return *memory ? CAIL_OK : CAIL_ERR_FAILED;
}
ULONG VmFree(PVOID p, PVOID memory) {
  FreeMemory(Of(p), memory);
  return CAIL_OK;
}

CAIL_VM_ACCESS Access(CAIL_CONTEXT* c) {
  return CAIL_VM_ACCESS{
      .pvContext = c,
      .ulRegisterCount = kApertureRegisters,
      .pfnReadRegister = VmReadRegister,
      .pfnWriteRegister = VmWriteRegister,
      .pfnReadIndexed = VmReadIndexed,
      .pfnWriteIndexed = VmWriteIndexed,
      .pfnReadPll = VmReadPll,
      .pfnWritePll = VmWritePll,
      .pfnReadMc = VmReadMc,
      .pfnWriteMc = VmWriteMc,
      .pfnReadPciConfig = VmPciConfig<ReadPciConfig>,
      .pfnWritePciConfig = VmPciConfig<WritePciConfig>,
      .pfnStall = VmStall,
      .pfnAllocMemory = VmAlloc,
      .pfnFreeMemory = VmFree,
  };
}

}  // namespace

namespace cail {

ULONG RunBusModeTable(CAIL_CONTEXT* c, ULONG* space) {
  const UCHAR* rom;
  ULONG length;
  if (!RomImage(c, &rom, &length)) return CAIL_ERR_FAILED;
  const CAIL_VM_ACCESS access = Access(c);
  BOOLEAN clear = FALSE;
  if (ulCailVmRunStrapTable(rom, length, &access, nullptr, &clear) != CAIL_VM_OK) return CAIL_ERR_FAILED;
  *space = clear ? 0 : 1;
  return CAIL_OK;
}

// The register-128 test: a chip whose register 128 holds a value was posted by its firmware already, so
// a start from the miniport's initialization may skip the full init.
void NoteRegister128(CAIL_CONTEXT* c) {
  const ULONG r128 = ReadReg(c, 128);
  if (r128 == 0 || r128 == 255)
    c->ulRuntimeFlags |= kRuntimeRegister128Blank;
  else
    c->ulRuntimeFlags &= ~kRuntimeRegister128Blank;
}

void SkipInitWhenPosted(CAIL_CONTEXT* c) {
  if ((c->ulRuntimeFlags & kRuntimeFromInit) &&
      !(c->ulRuntimeFlags & (kRuntimeRegister128Blank | kRuntimeRecovering)) &&
      !(c->ulDisable & dis::kAdapterInitSkip))
    c->ulDisable |= dis::kFullAdapterInit;
}

void Register128Test(CAIL_CONTEXT* c) {
  NoteRegister128(c);
  SkipInitWhenPosted(c);
}

ULONG PostCommandTableRom(CAIL_CONTEXT* c) {
  const UCHAR* rom;
  ULONG length;
  if (!RomImage(c, &rom, &length)) return CAIL_ERR_FAILED;
  const ULONG before = c->ulDisable & dis::kFullAdapterInit;
  if (c->aulCaps[4] & Bit(3)) Register128Test(c);
  ULONG r = CAIL_OK;
  if (!(c->ulDisable & dis::kFullAdapterInit)) {
    const CAIL_VM_ACCESS access = Access(c);
    r = ulCailVmRunPostTables(rom, length, &access, nullptr) == CAIL_VM_OK ? CAIL_OK : CAIL_ERR_FAILED;
  }
  // A skip the test decided holds for this post only.
  c->ulDisable = (c->ulDisable & ~dis::kFullAdapterInit) | before;
  if (r != CAIL_OK) return r;
  if (c->aulCaps[3] & Bit(31)) {
    ULONG size = 0;
    if (SetupMemoryChannels(c, &size)) return CAIL_ERR_FAILED;
  }
  return CAIL_OK;
}

}  // namespace cail

namespace {

// The checks of a table request: the context, the record and its size, a command-table ROM and its image.
ULONG TableRequest(PVOID CailContext, const CAIL_ROM_TABLE_REQUEST* Request, CAIL_CONTEXT** context,
                   const UCHAR** rom, ULONG* length) {
  CAIL_CONTEXT* c = Context(CailContext);
  if (!c || !Request) return CAIL_ERR_INVALID_CONTEXT;
  if (Request->ulSize < CAIL_ROM_TABLE_REQUEST_SIZE) return CAIL_ERR_INVALID_SIZE;
  if (!IsCommandTableRom(c)) return CAIL_ERR_FAILED;
  if (!RomImage(c, rom, length)) return CAIL_ERR_INVALID_CONTEXT;
  *context = c;
  return CAIL_OK;
}

}  // namespace

extern "C" {

ULONG ulCAILExecuteRomTable(PVOID CailContext, CAIL_ROM_TABLE_REQUEST* Request) {
  CAIL_CONTEXT* c;
  const UCHAR* rom;
  ULONG length;
  if (ULONG r = TableRequest(CailContext, Request, &c, &rom, &length)) return r;
  // The table declares how many parameter bytes it reads and writes back; the caller's block must hold
  // them all.
  ULONG bytes = 0;
  if (ulCailVmGetParamSpaceSize(rom, length, Request->ulTableIndex & 0xFF, &bytes) != CAIL_VM_OK) bytes = 0;
  if (bytes > Request->ulParameterBytes) return CAIL_ERR_INVALID_SIZE;
  if (bytes && !Request->pvParameterSpace) return CAIL_ERR_INVALID_CONTEXT;
  const CAIL_VM_ACCESS access = Access(c);
  return ulCailVmExecuteRequest(rom, length, Request->ulTableIndex, Request->pvParameterSpace, bytes, &access,
                                nullptr);
}

ULONG ulCAILGetRomTableRevision(PVOID CailContext, CAIL_ROM_TABLE_REQUEST* Request) {
  CAIL_CONTEXT* c;
  const UCHAR* rom;
  ULONG length;
  if (ULONG r = TableRequest(CailContext, Request, &c, &rom, &length)) return r;
  ULONG revision = 0;
  const ULONG r = ulCailVmGetTableRevision(rom, length, Request->ulTableIndex, &revision);
  if (r == CAIL_VM_OK) Request->ulRevision = revision;
  return r;
}

}  // extern "C"
