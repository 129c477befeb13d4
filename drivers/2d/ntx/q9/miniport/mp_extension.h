// The miniport's device extension (one per PCI function or head), the driver-wide state with the
// adapter table, and the bit names both use.
//
// The extension starts with the core state, one block that is copied whole from a chip's first function
// to its second; the libraries' blocks follow it, each at the next multiple of 64 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "inc/dal.h"
#include "inc/mp_libraries.h"
#include "mp_ioctl.h"
#include "mp_records.h"
#include "win/ke.h"
#include "win/types.h"
#include "win/video.h"

extern "C" {

// ---- status flags (HW_DEVICE_EXTENSION::ulStatusFlags) ----
constexpr ULONG MP_STATUS_POOLED_GART = 0x2;  // the adapter uses the pooled GART (its pools count in the bus flags)
constexpr ULONG MP_STATUS_MM_PRESENT = 0x100;
constexpr ULONG MP_STATUS_MM_INTERRUPTS = 0x200;
constexpr ULONG MP_STATUS_AGP_AVAILABLE = 0x400;
constexpr ULONG MP_STATUS_AGP_IN_USE = 0x800;
constexpr ULONG MP_STATUS_AGP_WRITE = 0x1000;
constexpr ULONG MP_STATUS_FAST_WRITE = 0x2000;
constexpr ULONG MP_STATUS_BUS_CAPS_1 = 0x4000;
constexpr ULONG MP_STATUS_BUS_CAPS_4 = 0x8000;
constexpr ULONG MP_STATUS_PARTNER_STEP_DONE = 0x20000;
constexpr ULONG MP_STATUS_TWO_CONTROLLERS = 0x200000;
constexpr ULONG MP_STATUS_TIMESTAMP_INTERRUPT = 0x800000;
constexpr ULONG MP_STATUS_TABLET_ROTATION = 0x1000000;
constexpr ULONG MP_STATUS_CONTROLLER_INTERRUPT = 0x2000000;

// ---- capability dword bits the core tests (aulCaps[n]) ----
constexpr ULONG MP_CAP0_AGP_QUERY = 0x2;
constexpr ULONG MP_CAP0_TWO_HEADS = 0x4;
constexpr ULONG MP_CAP0_NO_AGP = 0x100;
constexpr ULONG MP_CAP1_DUAL_FUNCTION = 0x400;
constexpr ULONG MP_CAP1_AGP_WRITE = 0x800;
constexpr ULONG MP_CAP1_ROM_STRINGS = 0x4000;
constexpr ULONG MP_CAP1_SECOND_FUNCTION = 0x8000;
constexpr ULONG MP_CAP1_MOBILE = 0x10000000;      // ROM strings as text; monitors powered with the adapter
constexpr ULONG MP_CAP2_POOLED_GART = 0x4;        // a chip with the pooled GART (no PCI-GART range)
constexpr ULONG MP_CAP3_ROM_FROM_FRAME_BUFFER = 0x10;
constexpr ULONG MP_CAP4_FAMILY_B = 0x1000000;
constexpr ULONG MP_CAP4_FAMILY_A = 0x800000;
constexpr ULONG MP_CAP4_FAMILY_C = 0x8;
constexpr ULONG MP_CAP5_64BIT_PCIGART = 0x200;
constexpr ULONG MP_CAP5_ACCESS_LAYOUT_2 = 0x400;
constexpr ULONG MP_CAP5_POOLED_GART_EXTENDED = 0x8000;  // the pooled GART's extended entry format (no on-chip PCI-GART table)

// ---- view-state word ----
constexpr ULONG MP_VIEW_ENABLED = 0x1;
constexpr ULONG MP_VIEW_DISABLE_AT_RESET = 0x2;  // the dual-view switch turned the view off
constexpr ULONG MP_VIEW_MODE_BY_RECORD = 0x4;    // the view's mode came from IOCTL_MP_SET_VIEW_MODE
constexpr ULONG MP_VIEW_COPIED = 0x80000000;

// ---- OS-version codes ----
constexpr ULONG MP_OS_NONE = 0x400;
constexpr ULONG MP_OS_2000 = 0x500;
constexpr ULONG MP_OS_XP = 0x510;
constexpr ULONG MP_OS_XP_SP1 = 0x511;
constexpr ULONG MP_OS_XP_SP2 = 0x512;
constexpr ULONG MP_OS_52 = 0x520;
constexpr ULONG MP_OS_6 = 0x600;

// ---- physical ranges and mappings, by index ----
enum MP_RANGE : ULONG {
  MP_RANGE_FRAME_BUFFER = 0,
  MP_RANGE_IO = 1,
  MP_RANGE_REGISTERS = 2,
  MP_RANGE_VGA_MEMORY = 3,
  MP_RANGE_PORTS_3B0 = 4,
  MP_RANGE_PORTS_3C0 = 5,
  MP_RANGE_ROM = 6,
  MP_RANGES = 7,
};
// Lengths kept beside the ranges.
enum MP_LENGTH : ULONG {
  MP_LENGTH_FRAME_BUFFER = 0,
  MP_LENGTH_UNMAPPED = 1,  // memory size minus the usable frame-buffer length, 0 if negative
  MP_LENGTH_IO = 2,
  MP_LENGTH_REGISTERS = 3,
  MP_LENGTH_VGA_MEMORY = 4,
  MP_LENGTH_PORTS_3B0 = 5,
  MP_LENGTH_PORTS_3C0 = 6,
  MP_LENGTH_ROM = 7,
  MP_LENGTHS = 8,
};
constexpr ULONG MP_VGA_MEMORY_BASE = 0xA0000;
constexpr ULONG MP_VGA_MEMORY_LENGTH = 0x20000;

// ---- the chip hooks (filled once per adapter, copied with the core state) ----
struct HW_DEVICE_EXTENSION;
using PHW_DEVICE_EXTENSION = HW_DEVICE_EXTENSION*;

struct MP_ASIC_HOOKS {
  ULONG (*pfnPrepareForReset)(PVOID CailContext, ULONG Value);
  ULONG (*pfnInt10)(PHW_DEVICE_EXTENSION Extension, PVIDEO_X86_BIOS_ARGUMENTS Arguments);
  void (*pfnInitHotplugSense)(PHW_DEVICE_EXTENSION Extension);
  BOOL (*pfnIsMemoryHalved)(PHW_DEVICE_EXTENSION Extension);
  void (*pfnSelectRomPage)(PHW_DEVICE_EXTENSION Extension, ULONG Page);
  void (*pfnEnableHotplugInterrupt)(PHW_DEVICE_EXTENSION Extension);
  void (*pfnAckSource20000400)(PHW_DEVICE_EXTENSION Extension);
  void (*pfnToggleHotplug2Polarity)(PHW_DEVICE_EXTENSION Extension);
  void (*pfnToggleHotplugPolarity)(PHW_DEVICE_EXTENSION Extension);
  void (*pfnPowerDownMask)(PHW_DEVICE_EXTENSION Extension);
  BOOL (*pfnAckInterrupt)(PHW_DEVICE_EXTENSION Extension);
  BOOL (*pfnEnableInterrupt)(PHW_DEVICE_EXTENSION Extension, ULONG Source);
  BOOL (*pfnDisableInterrupt)(PHW_DEVICE_EXTENSION Extension, ULONG Source);
  BOOL (*pfnTestAndClearStatus)(PHW_DEVICE_EXTENSION Extension);
};
static_assert(sizeof(MP_ASIC_HOOKS) == 14 * sizeof(void*));

// ---- client events and the message ring (one of each per head) ----
constexpr unsigned MP_CLIENT_EVENT_SLOTS = 16;
struct MP_CLIENT_EVENT_SLOT {
  PVOID pvObject;    // the registered event (an engine event from XP on, else a referenced kernel event)
  ULONG ulClientId;  // 0: free
};
constexpr unsigned MP_MESSAGE_RING_ENTRIES = 8;
struct MP_MESSAGE_RING {
  struct {
    ULONG ulCode;
    ULONG ulLength;
  } aEntries[MP_MESSAGE_RING_ENTRIES];
  UCHAR aucPayload[MP_MESSAGE_PAYLOAD_BYTES];  // payloads of the queued messages back to back, oldest first
  ULONG ulPayloadUsed;
  UCHAR ucHead;   // the oldest entry
  UCHAR ucCount;  // queued messages
};

// ---- interrupt clients, time stamps, the timer interrupt and flips ----
// One entry of the interrupt-client table (one per source of the interrupt layer).
struct MM_CALLBACK_RECORD;
struct MP_INTERRUPT_CLIENT {
  void (*pfnCallback)(PVOID Context, MM_CALLBACK_RECORD* Record);  // the record starts with the source id
  PVOID pvContext;  // the extension
  PVOID pvEvent;    // an engine event, or the event referenced from a handle (flag bit 31); null: none
  ULONG ulSourceId;
  ULONG ulHandle;   // registration handle of the interrupt layer; nonzero while registered
  ULONG ulFlags;    // MP_ICF_*
};
constexpr ULONG MP_ICF_AUX_REGISTRATION = 0x1;    // layer flag 0x10000
constexpr ULONG MP_ICF_ACK_STALE = 0x2;           // layer flag 0x20000
constexpr ULONG MP_ICF_REPLACE = 0x4;             // a new registration replaces an active one
constexpr ULONG MP_ICF_KIND_2 = 0x20;
constexpr ULONG MP_ICF_KIND_1 = 0x40;
constexpr ULONG MP_ICF_INTERRUPT_TIME = 0x200;    // the callback runs at interrupt time
constexpr ULONG MP_ICF_REFERENCED = 0x80000000;   // the event was referenced from a handle

// Interrupt source ids: group in the top three bits, the source's bit in the low 29.
constexpr ULONG MP_IRQ_TIMESTAMP = 0x20000200;
constexpr ULONG MP_IRQ_TIMESTAMP2 = 0x20000400;
constexpr ULONG MP_IRQ_TIMESTAMP3 = 0x40000001;
constexpr ULONG MP_IRQ_HOTPLUG1 = 0x10000000;
constexpr ULONG MP_IRQ_HOTPLUG2 = 0x20020000;
constexpr ULONG MP_IRQ_CONTROLLER1 = 0x8000000;
constexpr ULONG MP_IRQ_CONTROLLER2 = 0x20001000;
constexpr ULONG MP_IRQ_SOFTWARE = 0x20100000;
constexpr ULONG MP_IRQ_AUX1 = 0x21000000;
constexpr ULONG MP_IRQ_AUX2 = 0x30000000;

// Counters of the time-stamp path, in this order.
enum MP_TIMESTAMP_COUNTER : ULONG {
  MP_TS_INTERRUPTS,    // interrupt-callback entries
  MP_TS_ACKNOWLEDGED,  // time-stamp interrupts acknowledged
  MP_TS_EVENTS_SET,    // waiter events set
  MP_TS_DPCS,          // time-stamp DPCs run
  MP_TS_COUNTERS,
};

struct MP_FLIP_STATE {
  MP_FLIP_RECORD Record;  // copied from the caller at the start
  ULONG ulStatus;         // MP_FLIP_*
  KTIMER Timer;           // one timer and DPC per adapter
  KDPC Dpc;
};
constexpr ULONG MP_DPC_WORK_TIMESTAMP = 0x1;  // wake the time-stamp waiter
constexpr ULONG MP_DPC_WORK_TIMER = 0x2;      // the timer's keep-alive
constexpr ULONG MP_FLIP_SKIPPED = 0x1000000;
constexpr ULONG MP_FLIP_PENDING = 0x2000000;
constexpr ULONG MP_FLIP_DONE = 0x10000000;
constexpr ULONG MP_FLIP_FAILED = 0x20000000;

// ---- the core state ----
constexpr unsigned MP_FIND_OPTIONS_A = 14;
constexpr unsigned MP_FIND_OPTIONS_B = 12;
constexpr unsigned MP_ADAPTER_NAME_CHARS = 256;
constexpr unsigned MP_CAPABILITY_DWORDS = 8;
constexpr unsigned MP_DISPLAY_KIND_MASKS = 7;
constexpr unsigned MP_MM_ENTRY_POINTS = 5;

// Find options A and B by index (the order of their tables).
enum MP_OPTION_A : ULONG {
  MP_OPT_AGP_LEVEL,
  MP_OPT_DEVICE_BITMAP,
  MP_OPT_TEST_ENV,
  MP_OPT_MEM_CHANNELS,
  MP_OPT_ROTATION_ANGLE,
  MP_OPT_TRACK_ROTATION,
  MP_OPT_BOOT_IN_LANDSCAPE,
  MP_OPT_CURSOR_MAG_THRESH,
  MP_OPT_TEST_CHIP_FAMILY,
  MP_OPT_GSETTING_CONTROL,
  MP_OPT_TABLET_ROTATE_CLOCKWISE,
  MP_OPT_ROTATION_SUPPORT_LEVEL,
  MP_OPT_VPU_CRASH_THRESHOLD,
  MP_OPT_EA_STATE,
};
// The rotation the heads are told of is 0-3 (quarter turns). "RotationAngle" comes from the registry, where
// a rig, an edit or a program's registry request may leave any number: another value is taken as 0.
constexpr ULONG MP_ROTATION_ANGLE_MAX = 3;
constexpr ULONG ulMPBoundedRotationAngle(ULONG ulAngle) { return ulAngle <= MP_ROTATION_ANGLE_MAX ? ulAngle : 0; }
enum MP_OPTION_B : ULONG {
  MP_OPT_WM_DMA_COPY_BUFFER_SIZE,
  MP_OPT_WM_DYNAMIC_MODE,
  MP_OPT_WM_VID_MEM_SIZE,
  MP_OPT_TRELLIN_DMA_WIDTH,
  MP_OPT_TRELLIN_DMA_HEIGHT,
  MP_OPT_TRELLIN_DMA_2FB_LOOP,
  MP_OPT_GART_ENTIRE_MEMORY_SIZE,
  MP_OPT_GART_USWC_MEMORY_SIZE,
  MP_OPT_GART_CACHEABLE_MEMORY_SIZE,
  MP_OPT_GART_DMA_MEMORY_SIZE,
  MP_OPT_GART_MP_CACHEABLE_SIZE,
  MP_OPT_TIMER_INTERRUPT_INTERVAL,
};

struct HW_DEVICE_EXTENSION {
  // identity
  ULONG ulChipFamily;
  USHORT usDeviceId;
  UCHAR ucAsicRevision;
  UCHAR ucPciRevision;
  UCHAR ucLibraryByte;
  USHORT usSubsystemVendorId;
  USHORT usSubsystemId;
  ULONG ulPciSlot;      // device in bits 0-4, function in bits 5-7
  ULONG ulPartnerSlot;  // slot of the chip's second function
  ULONG ulOwnsVga;
  // bus
  UCHAR ucAgpRate;
  UCHAR ucAgpMajor;
  UCHAR ucAgpMinor;
  USHORT usHostBridgeVendorId;
  USHORT usHostBridgeDeviceId;
  USHORT usBusValue4;
  ULONG ulBusValueInternal;
  USHORT ausBusValue16[2];
  USHORT usBusValue8;
  // physical ranges and chip addresses
  ULONGLONG aullPhysical[MP_RANGES];
  ULONGLONG ullAgpApertureBase;
  ULONGLONG ullFrameBufferChipBase;
  ULONGLONG ullPciGartChipBase;
  ULONGLONG ullReservedRangeChipBase;
  ULONGLONG ullGartWindow;
  // mappings
  PVOID pvFrameBuffer;
  PVOID pvIoRange;
  PVOID pvRegisters;
  PVOID pvVgaMemory;
  PVOID pvPorts3B0;
  PVOID pvPorts3C0;
  PVOID pvRomImage;
  PVOID pvConfigWindow;
  MP_SHARED_ADAPTER* pShared;
  // The pooled GART's pages that the miniport's blocks hold, by table index up to the end of the
  // cacheable and write-combined pools (MP_POOL_PAGE): kept by the chip's first head. The table cannot
  // tell: the memory manager hands it over after start-up and may clear it.
  PVOID pvPoolPages;
  ULONG ulPoolPageCount;
  // lengths
  ULONG aulLength[MP_LENGTHS];
  ULONG ulMappedFrameBufferLength;
  // ASIC information: ROM data offset, memory and engine clock (10 kHz), five library values
  ULONG ulRomDataOffset;
  USHORT usMemoryClock;
  USHORT usEngineClock;
  ULONG ulAsicValue20;  // library ASIC information offset 20
  ULONG aulAsicInfo[4];
  ULONG ulPageSize;
  ULONG ulMemorySize;
  ULONG ulUsableFrameBufferLength;
  ULONG ulAsicValue08;
  ULONG ulLibraryParam12;
  // options
  ULONG aulFindOptionsA[MP_FIND_OPTIONS_A];
  ULONG aulFindOptionsB[MP_FIND_OPTIONS_B];
  WCHAR awcAdapterName[MP_ADAPTER_NAME_CHARS];
  // power
  ULONG ulLastMonitorDisplay;
  ULONG ulPowerState;
  ULONG ulMonitorOnMask;
  ULONG ulDisplayPowerMask;
  ULONG ulDriverHint;
  // AGP aperture
  PVOID pvAgpPhysicalContext;
  PVOID pvAgpVirtualContext;
  ULONG ulAgpBaseOffset;
  ULONGLONG ullAgpUsableLength;
  PVOID pvAgpUsable;
  ULONG ulAgpWriteCombined;
  ULONG ulAgpCommittedPages;
  // Pages from the physical reservation's start to the usable base (the 4 MB alignment's skip): the
  // aperture requests' offsets count from the usable base, the AGP services' page indexes from the start.
  ULONG ulAgpSkipPages;
  // host bridge
  ULONG ulHostBridgeSlot;
  ULONG aulHostBridgeBus[2];
  UCHAR ucHostBridgeAgpCap;
  ULONG ulAgpCapOffset;
  ULONG ulPciHeaderLength;
  // interrupts
  ULONG ulInterruptLevel;
  ULONG ulInterruptVector;
  PVOID pInterruptClients;
  ULONG ulInterruptClientCount;
  // displays
  ULONG ulChildCount;
  ULONG ulDisplayConnections;
  ULONG ulViewDisplays;
  ULONG ulDisplayChange;
  ULONG aulDetection[2];
  ULONG ulSecondControllerWord;  // controller 1's view masks, ORed at display changes
  PVOID apvPageBlocks[3];
  PVOID pDmaAdapter;
  ULONG ulControllerCount;
  ULONG ulViewState;
  HW_DEVICE_EXTENSION* pPartner;
  ULONG ulDisplayChangePending;
  ULONG ulRotationAngle;
  ULONG ulTestedBusCaps;
  ULONG ulRequestedBusCaps;
  ULONG ulPendingBusCaps;
  CHAR acFamilyTag[4];
  ULONG ulTheaterWord;
  MP_ASIC_HOOKS Hooks;
  PVOID apvLibraryBlocks[3];
  ULONG ulBusNumber;
  MP_FEATURE_FLAGS FeatureFlags;
  ULONG ulStatusFlags;
  PVOID pTimestampClient;  // the configured source's entry of the interrupt-client table (null: none)
  ULONG ulTimestampValue;  // the configured time-stamp source ("PM4TSInterruptSource")
  ULONG ulTimestampIncrement;        // priority increment of the waiter's event
  ULONGLONG* apullWrittenStamps[2];  // stamps the command processor writes back
  ULONGLONG aullAwaitedStamps[2];    // written by the memory manager through the addresses it was given
  ULONG aulTimestampCounters[MP_TS_COUNTERS];
  ULONG ulTimerPeriod;               // 24 significant bits
  ULONG ulKeepAliveSlot;             // bus-0 device of the chipset keep-alive
  ULONG ulKeepAliveOffset;           // configuration offset in it (0: none)
  ULONG ulKeepAliveMask;
  ULONG ulDpcWork;                   // MP_DPC_WORK_*: what the interrupt left for the adapter's DPC
  MP_FLIP_STATE Flip;
  // client events, message ring, worker thread
  KSPIN_LOCK EventLock;  // guards the client-event table and the message ring
  MP_CLIENT_EVENT_SLOT aClientEvents[MP_CLIENT_EVENT_SLOTS];
  MP_MESSAGE_RING Ring;
  PVOID pvWorkerContext;
  PFN_MP_WORKER_ROUTINE pfnWorkerRoutine;
  // multimedia library
  PVOID pMmContext;
  PVOID apvMmBuffers[2];
  PVOID apfnMmEntries[MP_MM_ENTRY_POINTS];  // query interface, interrupt, child descriptor, notify, private request
  ULONG ulMmWord;  // nonzero once the library's memory is placed
  PVOID pMmInterruptContext;
  // ASIC initialization library
  PVOID pCailContext;
  ULONG aulCaps[MP_CAPABILITY_DWORDS];
  // display layer
  PVOID pDalInstance;
  HW_DEVICE_EXTENSION* pSelf;  // its address is the libraries' handle
  ULONG ulDalInstanceSize;
  ULONG ulDalValue;
  ULONG aulDisplayKindMasks[MP_DISPLAY_KIND_MASKS];
  ULONG ulDisplayIndex;
  ULONG aulDisplayMap[2];
  DAL_MEMORY_TABLE DalMemory;
  ULONG aulGartMapping[2];
  PVOID pMmServices;
  MP_ARRAY_CONFIG ArrayConfig;
  ULONG ulTargetAdapter;
  ULONG ulNumbered;  // 1 once initialize gave the adapter its number (vMPSetAdapterNumber)
  ULONG ulChildEnumeration;  // 1 from the display layer's start: children are enumerated
  ULONG ulDalStarted;        // 1 once the display layer accepted its memory and enabled the first view
  ULONG ulRomIsPoolCopy;     // 1 when the ROM image is a pool copy taken from the frame buffer
  PVOID pvHostGartTable;     // kernel mapping of the host bridge's translation table (null: not used)
  ULONG ulHostGartInUse;     // 1 while a buffer is entered in the host-bridge window
  ULONG ulHostGartWindow;    // chip address of the window: the last 16 MB of the aperture
  ULONG ulHostGartFirstEntry;  // the window's first entry in the bridge's table (from the bridge's base)
  ULONG ulHostGartTableBytes;  // bytes of the table's mapping
  // modes, power and display switching
  ULONG ulModeSetViews;      // bit 1 << view: a mode was set on the view since its last reset
  ULONG ulModeSet;           // 1 after a successful mode set, 0 after a reset
  ULONG ulMmSavesOpen;       // the multimedia library's mode-set saves told and not yet closed by a restore
  ULONG ulSwitchPending;     // 1 while a display switch is staged
  ULONG ulStagedDisplays;    // the staged display mask
  ULONG ulTimingChange;      // nonzero while a forced-refresh timing change is in force
  ULONG ulReappliedViews;    // views whose mode a timing change set again
  ULONG ulKeptModeCount;     // from the last mode count or mode list
  DAL_MODE LastMode;         // the last mode set, with its surface offset and pitch
  ULONG ulLastSurfaceOffset;
  ULONG ulLastPitch;
  ULONG ulChildReported;     // 1 once an enumeration reported its one display (DisableMultiMonEnum)
  ULONG ulRegionsSaved;      // 1 from a power-down's save of the memory manager's regions to the power-up
  // diagnostics: each head keeps its own
  PVOID pvBlackBox;          // the snapshot of an engine recovery until it is fetched (a page of paged pool)
  PVOID pvClientBlock;       // the deposited client header until the fetch (a page of nonpaged pool)
  ULONG ulClientBlockLength; // bytes of it the deposit filled
};
// The core state's share of the extension; the library blocks start after it.
constexpr ULONG MP_CORE_STATE_SIZE = (sizeof(HW_DEVICE_EXTENSION) + 63) & ~63u;

// Where the libraries' blocks follow the core state: each at the next multiple of 64 bytes from the
// start of the extension, the multimedia context only when the library reports a size.
constexpr ULONG MP_MM_SERVICE_SLOTS = 25;
constexpr ULONG MP_MM_SERVICES_SIZE = MP_MM_SERVICE_SLOTS * sizeof(void*);
struct MP_EXTENSION_LAYOUT {
  ULONG ulMmContext;    // offset; 0 when the library has no context
  ULONG ulCailContext;  // offset
  ULONG ulMmServices;   // offset
  ULONG ulTotal;        // the extension size to announce
};
// FALSE when the sizes do not fit a 32-bit extension size.
BOOL bMPExtensionLayout(ULONG MmContextSize, ULONG CailContextSize, MP_EXTENSION_LAYOUT* Layout);

// The extension behind a library handle (the address of its self pointer).
inline PHW_DEVICE_EXTENSION MPExtensionFromHandle(PVOID handle) {
  return handle ? *static_cast<PHW_DEVICE_EXTENSION*>(handle) : nullptr;
}
inline PVOID MPHandleOf(PHW_DEVICE_EXTENSION ext) { return ext ? static_cast<PVOID>(&ext->pSelf) : nullptr; }

// ---- the adapter table ----
constexpr ULONG MP_MAX_ADAPTERS = 64;
constexpr UCHAR MP_ROLE_FIRST = 0x1;
constexpr UCHAR MP_ROLE_SECOND = 0x2;
constexpr UCHAR MP_ROLE_TORN_DOWN = 0x4;
constexpr UCHAR MP_ROLE_LINKED = 0x8;
constexpr ULONG MP_NO_ROW = 0xFFFFFFFF;

struct MP_ADAPTER_ENTRY {
  PHW_DEVICE_EXTENSION pExtension;  // null for a failed find or after teardown
  LONG lBus;                        // -1: free row
  UCHAR ucDevice;                   // 0xFF: free row
  UCHAR ucRole;
};

// ---- optional video-port services (looked up by name on XP and later) ----
struct MP_OPTIONAL_SERVICES {
  decltype(&VideoPortAllocatePool) pfnAllocatePool;
  decltype(&VideoPortFreePool) pfnFreePool;
  decltype(&VideoPortReleaseCommonBuffer) pfnReleaseCommonBuffer;
  decltype(&VideoPortAllocateCommonBuffer) pfnAllocateCommonBuffer;
  decltype(&VideoPortCreateSecondaryDisplay) pfnCreateSecondaryDisplay;
  decltype(&VideoPortGetDmaAdapter) pfnGetDmaAdapter;
  decltype(&VideoPortGetVersion) pfnGetVersion;
  decltype(&VideoPortLockBuffer) pfnLockBuffer;
  decltype(&VideoPortUnlockBuffer) pfnUnlockBuffer;
  decltype(&VideoPortSetEvent) pfnSetEvent;
  decltype(&VideoPortClearEvent) pfnClearEvent;
  decltype(&VideoPortRegisterBugcheckCallback) pfnRegisterBugcheckCallback;
  decltype(&VideoPortCreateEvent) pfnCreateEvent;
  decltype(&VideoPortDeleteEvent) pfnDeleteEvent;
  decltype(&VideoPortWaitForSingleObject) pfnWaitForSingleObject;
  decltype(&VideoPortCheckForDeviceExistence) pfnCheckForDeviceExistence;
  decltype(&VideoPortFlushRegistry) pfnFlushRegistry;
};
constexpr unsigned MP_OPTIONAL_SERVICE_COUNT = 17;
static_assert(sizeof(MP_OPTIONAL_SERVICES) == MP_OPTIONAL_SERVICE_COUNT * sizeof(void*));

// ---- driver-wide state ----
struct MP_DRIVER {
  ULONG ulOsVersion;
  ULONG ulAdapterCount;
  PVOID pvDriverObject;
  ULONG ulDebugLevel;
  ULONGLONG ullSystemMemorySize;
  ULONG aulProcessorInfo[5];  // feature word, CR0, CR2, CR3, CR4
  ULONG ulCacheLineSize;
  VPOSVERSIONINFO OsVersion;
  MP_OPTIONAL_SERVICES Services;
  MP_ADAPTER_ENTRY aAdapters[MP_MAX_ADAPTERS];
  PFN_GDO_ENABLE apfnDisplayEntries[MP_DISPLAY_ENTRIES];
  PVOID pvMapPage;  // the one page IOCTL_MP_MAP_PAGE_TO_PROCESS maps over user ranges
  ULONG ulFindCount;  // successful finds
  VIDEO_PORT_AGP_INTERFACE AgpServices;  // asked for once per driver; a nonzero size or version: asked
};
extern MP_DRIVER g_MPDriver;

// Puts the driver-wide state back to its load-time values. A load of the image gives them; tests that link
// the driver's code into one process reset them between machines.
void vMPResetDriverState();

}  // extern "C"

// The extension of the board's other controller, once both are started (null on a single head).
inline PHW_DEVICE_EXTENSION PartnerOf(PHW_DEVICE_EXTENSION ext) {
  return ext->pPartner && ext->pPartner != ext ? ext->pPartner : nullptr;
}
// The extension behind an opaque context the libraries hand back.
inline PHW_DEVICE_EXTENSION ExtensionOf(PVOID context) { return static_cast<PHW_DEVICE_EXTENSION>(context); }
// The second PCI function of a two-controller board.
inline bool IsSecondFunction(PHW_DEVICE_EXTENSION ext) { return (ext->aulCaps[1] & MP_CAP1_SECOND_FUNCTION) != 0; }
// The head that runs the chip's own steps (its power sequence, teardown, reset, timer and multimedia
// children): the first head of the first function. A chip's second function, and the second head that a
// one-function chip makes for its second controller, share the chip and leave those steps to it.
inline bool OwnsChip(PHW_DEVICE_EXTENSION ext) { return !IsSecondFunction(ext) && ext->ulDisplayIndex == 0; }
// A head whose view is enabled.
inline bool ViewEnabled(PHW_DEVICE_EXTENSION ext) { return ext && (ext->ulViewState & MP_VIEW_ENABLED); }
// A registry value's name as the video port's parameter calls take it.
inline PWSTR RegistryName(PCWSTR name) { return const_cast<PWSTR>(name); }
