// The multimedia library as the miniport core calls it: memory negotiation records and entries.
#pragma once

#include <cstddef>

#include "win/types.h"

extern "C" {

// One buffer the library asks for (kept in its context, linked in list order).
struct MM_MEMORY_ENTRY {
  ULONG ulReserved0;
  ULONG ulReserved4;
  MM_MEMORY_ENTRY* pNext;
  ULONG ulBusAddress;    // granted chip address (second address of the region), written by the miniport
  PVOID pvLinear;        // granted address (first address of the region), written by the miniport; null: none
  ULONG ulSize;          // MM_MEMORY_ENTRY_SIZE
  ULONG ulRequestId;
  ULONG ulKind;          // request: 0 lets the preferences decide, else the only candidate; reply: the kind granted
  ULONG ulLength;
  ULONG ulReserved36;
  UCHAR aucPreferences[8];  // candidate kinds in order; 0 ends
};
constexpr ULONG MM_MEMORY_ENTRY_SIZE = sizeof(MM_MEMORY_ENTRY);

// Memory kinds (bits of a candidate).
constexpr ULONG MM_KIND_PCIGART = 0x1;
constexpr ULONG MM_KIND_AGP = 0x2;
constexpr ULONG MM_KIND_FRAME_BUFFER = 0x4;

struct MM_MEMORY_REQUEST {
  ULONG ulSize;  // MM_MEMORY_REQUEST_SIZE
  ULONG ulFunction;
  ULONG ulCount;
  MM_MEMORY_ENTRY* pFirst;
};
constexpr ULONG MM_MEMORY_REQUEST_SIZE = sizeof(MM_MEMORY_REQUEST);
constexpr ULONG MMMEM_LIST_REQUESTS = 1;
constexpr ULONG MMMEM_ACCEPT = 2;
constexpr ULONG MMMEM_NOP = 3;

// Notification codes of the library's notify entry.
constexpr ULONG MMNOTIFY_BEFORE_MODE_SET = 1;
constexpr ULONG MMNOTIFY_AFTER_MODE_SET = 2;
constexpr ULONG MMNOTIFY_DISPLAY_CHANGE_BEGIN = 5;
constexpr ULONG MMNOTIFY_DISPLAY_CHANGE_DONE = 6;
constexpr ULONG MMNOTIFY_BEFORE_POWER_DOWN = 7;
constexpr ULONG MMNOTIFY_AFTER_POWER_UP = 9;

// Entry points the library writes into the extension, in this order.
enum MM_ENTRY : ULONG { MM_ENTRY_QUERY_INTERFACE, MM_ENTRY_INTERRUPT, MM_ENTRY_CHILD_DESCRIPTOR, MM_ENTRY_NOTIFY, MM_ENTRY_PRIVATE_REQUEST };
using PFN_MM_NOTIFY = ULONG (*)(PVOID MmContext, ULONG Code);

// Sizes the library asks of the miniport (24 bytes; the caller sets the size field).
struct MM_SIZES {
  ULONG ulSize;  // MM_SIZES_SIZE
  ULONG ulContextBytes;
  ULONG ulBufferA;
  ULONG ulBufferB;
  ULONG ulGartBytes;   // default size of the multimedia window of the pooled GART
  ULONG ulSpareBytes;
};
constexpr ULONG MM_SIZES_SIZE = 24;
static_assert(sizeof(MM_SIZES) == MM_SIZES_SIZE);
constexpr ULONG MM_BUFFER_A_BYTES = 160016;
constexpr ULONG MM_BUFFER_B_BYTES = 80016;
constexpr ULONG MM_GART_BYTES = 0x400000;

// The adapter as the miniport describes it to the library's initialization. Four fields carry
// addresses, so the record is larger than its 32-bit form; the size field holds MP_MM_INIT_SIZE.
struct MP_MM_INIT {
  ULONG ulSize;
  PVOID pvExtension;
  PVOID pvFrameBuffer;
  PVOID pvRomImage;
  PVOID pvRegisters;
  ULONG ulReserved20;
  ULONG ulSecondary;           // 1 when the adapter does not own the VGA resources
  ULONG ulSubsystemVendorId;   // identification dwords: vendor, family, device id, library dword
  ULONG ulChipFamily;
  ULONG ulDeviceId;
  ULONG ulAsicDword;
  ULONG ulOsVersion;
  ULONG ulLegacyRom;           // 1 unless the ROM carries command tables
  ULONG ulNoAgp;               // 1 when transfers outside the frame buffer go through the PCI-GART
  ULONG ulFrameBufferChipBase;
};
constexpr ULONG MP_MM_INIT_SIZE = sizeof(MP_MM_INIT);
static_assert(offsetof(MP_MM_INIT, pvExtension) == 8);

// One registered client of an interrupt source.
struct MM_INTERRUPT_CLIENT {
  ULONG ulSourceId;
  ULONG ulFlags;
  PVOID pfnInterruptCallback;
  PVOID pfnDpcCallback;
  PVOID pvClientContext;
  PVOID pvHandle;
};

// The library's per-adapter context, inside the miniport's extension. The head (flags to osVersion)
// is what the miniport itself fills when the library is not started, so that the interrupt layer
// still serves the miniport's own clients.
struct MM_CONTEXT {
  ULONG flags;     // MMF_* : a set bit switches a service off
  ULONG attached;  // 1 once the hardware was found; the interrupt service does nothing while 0
  PVOID registers;
  PVOID extension;
  ULONG osVersion;
  PVOID romImage;
  PVOID frameBuffer;
  ULONG frameBufferSize;
  ULONG cardFrameBufferBase;
  USHORT deviceId;
  USHORT configWord26;
  ULONG boardId;
  ULONG familyCode;
  ULONG revision;
  ULONG asicDword;
  ULONG familyClass;
  ULONG secondary;
  ULONG legacyRom;
  ULONG gartTransfers;
  PVOID bufferA;
  ULONG bufferALength;
  PVOID bufferB;
  ULONG bufferBLength;
  ULONG memoryEntryCount;
  MM_MEMORY_ENTRY memoryEntries[7];
  // interrupt layer
  ULONG interruptsReady;
  ULONG interruptDelivery;
  ULONG activeMasks[3];
  ULONG availableMasks[3];
  ULONG handleCounter;
  MM_INTERRUPT_CLIENT clients[59];
};
constexpr ULONG MMF_SNIFFER = 0x1;
constexpr ULONG MMF_KERNEL_VPE = 0x800;
constexpr ULONG MMF_NO_MM_TABLE = 0x1000;
constexpr ULONG MMF_ALL = 0x80000000;

// The library's interrupt layer: one slot per interrupt source.
constexpr ULONG MM_INTERRUPT_SOURCE_SLOTS = 59;
constexpr ULONG MM_NO_CLIENT_INDEX = 60;

using PFN_MM_QUERY_INTERFACE = ULONG (*)(PVOID MmContext, PVOID Query);
using PFN_MM_INTERRUPT = BOOLEAN (*)(PVOID MmContext);
using PFN_MM_CHILD_DESCRIPTOR = ULONG (*)(PVOID MmContext, PVOID EnumInfo, PULONG ChildType, PVOID Descriptor,
                                          PULONG UId, PVOID Unused);
using PFN_MM_PRIVATE_REQUEST = ULONG (*)(PVOID MmContext, ULONG Code, PVOID RequestPacket);

void vMMGetSizes(MM_SIZES* Sizes);
ULONG ulMMInitialize(const MP_MM_INIT* Init, PVOID MmContext, ULONG Reserved, PVOID BufferA, PVOID BufferB);
void vMMGetEntryPoints(PVOID* QueryInterface, PVOID* Interrupt, PVOID* ChildDescriptor, PVOID* Notify,
                       PVOID* PrivateRequest);
void vMMInitInterruptClients(PVOID MmContext);
ULONG ulMMGetInterruptClientCount();
ULONG ulMMSourceToClientIndex(ULONG SourceId);
ULONG ulMMNegotiateMemory(PVOID Reserved, PVOID MmContext, MM_MEMORY_REQUEST* Request);
void vMMSetupAfterAllocation(PVOID Reserved, PVOID MmContext);

}  // extern "C"
