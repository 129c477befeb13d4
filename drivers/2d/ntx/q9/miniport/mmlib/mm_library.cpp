// The multimedia library's contract with the miniport: its sizes, initialization, entry points and the
// memory negotiation (the interrupt layer's table is in mm_interrupts.cpp). The services behind the entry points
// (interfaces, child devices, private requests, bus-master transfers, capture) are not part of this
// library yet: each answers as a library without that service does.
#include <cstring>

#include "inc/mmlib.h"
#include "win/status.h"
#include "win/video.h"

namespace {


MM_CONTEXT* Ctx(PVOID p) { return static_cast<MM_CONTEXT*>(p); }

ULONG FamilyClass(ULONG family) {
  if (family == 50) return 3;
  if (family == 54 || family == 55) return 2;
  return 1;
}

// Aligns a buffer up to 16 bytes and shortens it by the same step.
void TakeBuffer(PVOID buffer, ULONG length, PVOID* out, PULONG outLength) {
  *out = nullptr;
  *outLength = 0;
  if (!buffer) return;
  const auto at = reinterpret_cast<ULONG_PTR>(buffer);
  const ULONG_PTR aligned = (at + 15) & ~static_cast<ULONG_PTR>(15);
  *out = reinterpret_cast<PVOID>(aligned);
  *outLength = length - static_cast<ULONG>(aligned - at);
}

ULONG ulMMQueryInterface(PVOID context, PVOID query) {
  if (!context || !query) return ERROR_INVALID_PARAMETER;
  return ERROR_INVALID_PARAMETER;  // no interface is offered yet
}

ULONG ulMMGetChildDescriptor(PVOID, PVOID, PULONG, PVOID, PULONG, PVOID) { return ERROR_NO_MORE_DEVICES; }

ULONG ulMMNotify(PVOID context, ULONG type) {
  MM_CONTEXT* mm = Ctx(context);
  if (!mm) return 0;
  (void)type;  // nothing is saved or restored yet
  return mm->flags & (MMF_ALL | MMF_NO_MM_TABLE);
}

// Private requests answer 0 when handled and -1 when refused; none is handled yet.
constexpr ULONG kRequestRefused = 0xFFFFFFFF;
ULONG ulMMPrivateRequest(PVOID, ULONG, PVOID) { return kRequestRefused; }

}  // namespace

extern "C" {

void vMMGetSizes(MM_SIZES* sizes) {
  if (!sizes) return;
  sizes->ulContextBytes = sizeof(MM_CONTEXT);
  sizes->ulBufferA = MM_BUFFER_A_BYTES;
  sizes->ulBufferB = MM_BUFFER_B_BYTES;
  sizes->ulGartBytes = MM_GART_BYTES;
  sizes->ulSpareBytes = MM_GART_BYTES;
}

ULONG ulMMInitialize(const MP_MM_INIT* init, PVOID context, ULONG, PVOID bufferA, PVOID bufferB) {
  MM_CONTEXT* mm = Ctx(context);
  if (!mm || !init || init->ulSize < MP_MM_INIT_SIZE) return ERROR_INVALID_PARAMETER;
  mm->extension = init->pvExtension;
  // The off bits are decided afresh at every start. The three "DisableMM..." values come through the
  // miniport's registry service for the library, which is not there yet: they read as absent.
  mm->flags = 0;
  mm->familyClass = FamilyClass(init->ulChipFamily);
  mm->legacyRom = init->ulLegacyRom;
  mm->gartTransfers = init->ulNoAgp;
  mm->secondary = init->ulSecondary;
  mm->boardId = init->ulSubsystemVendorId;
  mm->familyCode = init->ulChipFamily;
  mm->revision = init->ulDeviceId;
  mm->asicDword = init->ulAsicDword;
  mm->osVersion = init->ulOsVersion;
  mm->frameBuffer = init->pvFrameBuffer;
  mm->registers = init->pvRegisters;
  mm->romImage = init->pvRomImage;
  mm->deviceId = static_cast<USHORT>(init->ulDeviceId);
  mm->cardFrameBufferBase = init->ulFrameBufferChipBase;
  mm->memoryEntryCount = 0;
  std::memset(mm->memoryEntries, 0, sizeof mm->memoryEntries);
  // A secondary adapter runs no detection and no kernel video port.
  if (init->ulSecondary) mm->flags |= MMF_SNIFFER | MMF_KERNEL_VPE;
  TakeBuffer(bufferA, MM_BUFFER_A_BYTES, &mm->bufferA, &mm->bufferALength);
  TakeBuffer(bufferB, MM_BUFFER_B_BYTES, &mm->bufferB, &mm->bufferBLength);
  // No multimedia table is read yet: the services that need one stay off.
  mm->flags |= MMF_NO_MM_TABLE;
  mm->attached = mm->registers ? 1 : 0;
  return 0;
}

void vMMGetEntryPoints(PVOID* queryInterface, PVOID* interrupt, PVOID* childDescriptor, PVOID* notify,
                       PVOID* privateRequest) {
  if (queryInterface) *queryInterface = reinterpret_cast<PVOID>(ulMMQueryInterface);
  if (interrupt) *interrupt = reinterpret_cast<PVOID>(bMMInterrupt);
  if (childDescriptor) *childDescriptor = reinterpret_cast<PVOID>(ulMMGetChildDescriptor);
  if (notify) *notify = reinterpret_cast<PVOID>(ulMMNotify);
  if (privateRequest) *privateRequest = reinterpret_cast<PVOID>(ulMMPrivateRequest);
}

ULONG ulMMNegotiateMemory(PVOID, PVOID context, MM_MEMORY_REQUEST* request) {
  if (!context || !request || request->ulSize != MM_MEMORY_REQUEST_SIZE) return ERROR_INVALID_PARAMETER;
  MM_CONTEXT* mm = Ctx(context);
  switch (request->ulFunction) {
    case MMMEM_LIST_REQUESTS:
      // The library's memory handler is not enabled yet: it asks for nothing.
      mm->memoryEntryCount = 0;
      request->ulCount = 0;
      request->pFirst = nullptr;
      return 0;
    case MMMEM_ACCEPT:
      return request->ulCount > mm->memoryEntryCount ? ERROR_INVALID_PARAMETER : 0;
    case MMMEM_NOP:
      return 0;
    default:
      return ERROR_INVALID_PARAMETER;
  }
}

void vMMSetupAfterAllocation(PVOID, PVOID) {}

}  // extern "C"
