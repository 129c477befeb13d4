// The kernel service layer: pool, common and DMA buffers, events by OS version; PCI configuration by
// bus and by direct port access; stalls; the cache flush on every processor; small helpers.
#include <atomic>
#include <cstring>
#include <mutex>

#include "mp_core.h"
#include "win/machine.h"
#include "win/mm.h"
#include "win/ob.h"

namespace {

constexpr ULONG kStallStep = 50;  // microseconds
constexpr ULONG kConfigBytes = 256;
constexpr ULONG kDmaHeaderBytes = 256;

// Picks between the video port services and the kernel's own routines. The version must be set
// before the first allocation and not change afterwards, because a block or event has to be
// released on the side that supplied it.
bool UseVideoPortServices() { return g_MPDriver.ulOsVersion >= MP_OS_XP; }

// Stored at the very start of the block, so vMPFreeDmaBuffer can recover the physical base and
// total length from the virtual address alone.
struct DmaHeader {
  ULONG ulPhysicalLow;
  ULONG ulPhysicalHigh;
  PVOID pvBase;
  ULONG ulTotalLength;
};
static_assert(sizeof(DmaHeader) <= kDmaHeaderBytes);

// The miniport's DMA device: a 32-bit bus master.
DEVICE_DESCRIPTION DmaDescription(PHW_DEVICE_EXTENSION ext) {
  DEVICE_DESCRIPTION d{};
  d.Version = DEVICE_DESCRIPTION_VERSION1;
  d.Master = TRUE;
  d.ScatterGather = TRUE;
  d.Dma32BitAddresses = TRUE;
  d.BusNumber = ext->ulBusNumber;
  d.InterfaceType = DMA_INTERFACE_PCI;
  d.MaximumLength = 0x400000;
  return d;
}

std::mutex g_config_port_mu;  // the address and data ports are one pair for the whole machine

// Splits a long delay into steps of at most 50 microseconds: 120 becomes 50, 50 and 20. Zero makes
// no call.
void Stall(ULONG microseconds) {
  while (microseconds >= kStallStep) {
    VideoPortStallExecution(kStallStep);
    microseconds -= kStallStep;
  }
  if (microseconds) VideoPortStallExecution(microseconds);
}

}  // namespace

extern "C" {

// The bytes are copied in memory order, so the tag reads as text in a pool dump. vMPFreePool
// computes the tag again for ExFreePoolWithTag, so the family tag must be the same at allocation
// and release. The fallback serves a null extension or an empty family tag.
ULONG ulMPPoolTag(PHW_DEVICE_EXTENSION ext) {
  CHAR tag[4] = {'V', 'K', 'L', 'Z'};
  if (ext && ext->acFamilyTag[0]) std::memcpy(tag, ext->acFamilyTag, sizeof tag);
  ULONG value;
  std::memcpy(&value, tag, sizeof value);
  return value;
}

// The kind indexes both tables below, so their order must follow the MP_POOL_ constants, with the
// paged cache-aligned kind last. The block comes back zeroed; a zero size or an unknown kind gives
// null.
PVOID pMPAllocPool(PHW_DEVICE_EXTENSION ext, ULONG kind, SIZE_T size) {
  if (size == 0 || kind > MP_POOL_PAGED_CACHE_ALIGNED) return nullptr;
  static constexpr POOL_TYPE kPool[] = {NonPagedPool, PagedPool, NonPagedPoolCacheAligned, PagedPoolCacheAligned};
  static constexpr VP_POOL_TYPE kVpPool[] = {VpNonPagedPool, VpPagedPool, VpNonPagedPoolCacheAligned,
                                             VpPagedPoolCacheAligned};
  const ULONG tag = ulMPPoolTag(ext);
  PVOID block = nullptr;
  if (UseVideoPortServices() && g_MPDriver.Services.pfnAllocatePool && ext)
    block = g_MPDriver.Services.pfnAllocatePool(ext, kVpPool[kind], size, tag);
  else
    block = ExAllocatePoolWithTag(kPool[kind], size, tag);
  if (block) std::memset(block, 0, size);
  return block;
}

// Makes the same choice of routine as pMPAllocPool, so pass the extension the block was allocated
// with: a null one there and a real one here would pair different allocators.
void vMPFreePool(PHW_DEVICE_EXTENSION ext, PVOID block) {
  if (!block) return;
  if (UseVideoPortServices() && g_MPDriver.Services.pfnFreePool && ext)
    g_MPDriver.Services.pfnFreePool(ext, block);
  else
    ExFreePoolWithTag(block, ulMPPoolTag(ext));
}

PVOID pMPAllocCommonBuffer(PHW_DEVICE_EXTENSION ext, ULONG length, PHYSICAL_ADDRESS* physical, BOOLEAN cached) {
  if (!ext || !physical || length == 0) return nullptr;
  if (UseVideoPortServices()) {
    // On this path the adapter must already be in the extension; it is not created here.
    if (!g_MPDriver.Services.pfnAllocateCommonBuffer || !ext->pDmaAdapter) return nullptr;
    return g_MPDriver.Services.pfnAllocateCommonBuffer(ext, static_cast<PVP_DMA_ADAPTER>(ext->pDmaAdapter), length,
                                                       physical, cached, nullptr);
  }
  // The older path gets the adapter on first use and keeps it in the extension, where later
  // allocations and vMPFreeCommonBuffer find it.
  if (!ext->pDmaAdapter) {
    DEVICE_DESCRIPTION d = DmaDescription(ext);
    ULONG registers = 0;
    ext->pDmaAdapter = HalGetAdapter(&d, &registers);
    if (!ext->pDmaAdapter) return nullptr;
  }
  return HalAllocateCommonBuffer(static_cast<PADAPTER_OBJECT>(ext->pDmaAdapter), length, physical, cached);
}

// The length, physical address and caching flag must be those of the allocation, since nothing
// here records them.
void vMPFreeCommonBuffer(PHW_DEVICE_EXTENSION ext, ULONG length, PHYSICAL_ADDRESS physical, PVOID virt,
                         BOOLEAN cached) {
  if (!ext || !virt || !ext->pDmaAdapter) return;
  if (UseVideoPortServices()) {
    if (g_MPDriver.Services.pfnReleaseCommonBuffer)
      g_MPDriver.Services.pfnReleaseCommonBuffer(ext, static_cast<PVP_DMA_ADAPTER>(ext->pDmaAdapter), length,
                                                 physical, virt, cached);
    return;
  }
  HalFreeCommonBuffer(static_cast<PADAPTER_OBJECT>(ext->pDmaAdapter), length, physical, virt, cached);
}

// The value has two meanings. From XP on it is the address of an event record, and no reference is
// taken; before that it is a handle, and the object gains a reference that vMPDereferenceEvent
// must drop. On failure the output is null, which the set, clear and dereference functions accept.
void vMPReferenceEvent(PVOID value, PVOID* object) {
  if (!object) return;
  *object = nullptr;
  if (UseVideoPortServices()) {
    // The value is the caller's engine event, used as it is later (at DPC level too): only a record
    // in resident memory is taken.
    if (value && bMPRangeResident(value, sizeof(VIDEO_PORT_EVENT))) *object = value;
    return;
  }
  // Only an event: the object is later set and cleared as one, and a caller's handle may name anything.
  PVOID referenced = nullptr;
  // The handle is looked up in the current process, so this has to run in the context of the
  // process that owns it.
  if (value && NT_SUCCESS(ObReferenceObjectByHandle(static_cast<HANDLE>(value), 0, *ExEventObjectType, UserMode,
                                                    &referenced, nullptr)))
    *object = referenced;
}

void vMPDereferenceEvent(PVOID object) {
  if (object && !UseVideoPortServices()) ObfDereferenceObject(object);
}

// With the service unbound or no extension, the kernel event inside the record is signalled
// directly. The increment of 0 and Wait of FALSE mean no priority boost and no wait to follow,
// which lets this run at DPC level.
void vMPSetEventObject(PHW_DEVICE_EXTENSION ext, PVOID object) {
  if (!object) return;
  if (!UseVideoPortServices()) {
    KeSetEvent(static_cast<PKEVENT>(object), 0, FALSE);
  } else if (g_MPDriver.Services.pfnSetEvent && ext) {
    g_MPDriver.Services.pfnSetEvent(ext, static_cast<PVIDEO_PORT_EVENT>(object));
  } else if (PKEVENT e = static_cast<PVIDEO_PORT_EVENT>(object)->pKEvent) {
    KeSetEvent(e, 0, FALSE);
  }
}

void vMPClearEventObject(PHW_DEVICE_EXTENSION ext, PVOID object) {
  if (!object) return;
  if (!UseVideoPortServices()) {
    KeClearEvent(static_cast<PKEVENT>(object));
  } else if (g_MPDriver.Services.pfnClearEvent && ext) {
    g_MPDriver.Services.pfnClearEvent(ext, static_cast<PVIDEO_PORT_EVENT>(object));
  } else if (PKEVENT e = static_cast<PVIDEO_PORT_EVENT>(object)->pKEvent) {
    KeClearEvent(e);
  }
}

PVOID pMPAllocDmaBuffer(PHW_DEVICE_EXTENSION ext, ULONG length, PHYSICAL_ADDRESS* physical) {
  // Refuses a length whose sum with the header would wrap; the largest accepted is 0xFFFFFEFF.
  if (!physical || length > 0xFFFFFFFF - kDmaHeaderBytes) return nullptr;
  const ULONG total = length + kDmaHeaderBytes;
  PHYSICAL_ADDRESS base{};
  auto* block = static_cast<PUCHAR>(pMPAllocCommonBuffer(ext, total, &base, TRUE));
  if (!block) return nullptr;
  DmaHeader header{base.u.LowPart, static_cast<ULONG>(base.u.HighPart), block, total};
  std::memcpy(block, &header, sizeof header);
  // Both addresses move past the header together. For a length of 0x1000 at physical 0x200000,
  // 0x1100 bytes are allocated and the caller sees 0x200100.
  physical->QuadPart = base.QuadPart + kDmaHeaderBytes;
  return block + kDmaHeaderBytes;
}

void vMPFreeDmaBuffer(PHW_DEVICE_EXTENSION ext, PVOID buffer) {
  if (!buffer) return;
  PUCHAR block = static_cast<PUCHAR>(buffer) - kDmaHeaderBytes;
  DmaHeader header;
  std::memcpy(&header, block, sizeof header);
  if (header.pvBase != block) return;  // not a buffer of pMPAllocDmaBuffer
  PHYSICAL_ADDRESS base;
  base.u.LowPart = header.ulPhysicalLow;
  base.u.HighPart = static_cast<LONG>(header.ulPhysicalHigh);
  // TRUE repeats the caching flag that pMPAllocDmaBuffer passed.
  vMPFreeCommonBuffer(ext, header.ulTotalLength, base, block, TRUE);
}

PVOID pMPMapIoSpace(ULONG low, ULONG high, ULONG length) {
  if (length == 0) return nullptr;
  PHYSICAL_ADDRESS pa;
  pa.u.LowPart = low;
  pa.u.HighPart = static_cast<LONG>(high);
  return MmMapIoSpace(pa, length, MmNonCached);
}

ULONGLONG ullMPGetPhysicalAddress(PHW_DEVICE_EXTENSION, PVOID virt) {
  return virt ? static_cast<ULONGLONG>(MmGetPhysicalAddress(virt).QuadPart) : 0;
}

// Probes one address in each page the range touches. With 4 KB pages, start 0x1FF0 and length 0x20
// end at 0x200F, so 0x1FF0 and 0x2000 are probed. An empty range, or one that wraps past the top
// of the address space, is refused.
BOOL bMPRangeResident(PVOID start, ULONG length) {
  const auto first = reinterpret_cast<ULONG_PTR>(start);
  if (!start || length == 0 || first > ~ULONG_PTR{0} - (length - 1)) return FALSE;
  const ULONG_PTR last = first + (length - 1);
  for (ULONG_PTR page = first & ~ULONG_PTR{PAGE_SIZE - 1}; page <= last; page += PAGE_SIZE) {
    if (!MmIsAddressValid(reinterpret_cast<PVOID>(page < first ? first : page))) return FALSE;
    if (page > last - PAGE_SIZE) break;  // the last page: the next step would wrap
  }
  return TRUE;
}

ULONG ulMPGetBusData(ULONG bus, ULONG slot, PVOID buffer, ULONG offset, ULONG length) {
  // The length is checked first so that the subtraction cannot wrap. Four bytes at offset 0xFC
  // pass, at 0xFD they do not.
  if (!buffer || length == 0 || length > kConfigBytes || offset > kConfigBytes - length) return 0;
  return HalGetBusDataByOffset(PCIConfiguration, bus, slot, buffer, offset, length);
}

ULONG ulMPSetBusData(ULONG bus, ULONG slot, PVOID buffer, ULONG offset, ULONG length) {
  if (!buffer || length == 0 || length > kConfigBytes || offset > kConfigBytes - length) return 0;
  return HalSetBusDataByOffset(PCIConfiguration, bus, slot, buffer, offset, length);
}

// Replaces the register with orValue combined with the old bits selected by keepMask, and returns
// the old value. A refused call also returns 0, the same as a register that held zero.
ULONG ulMPConfigPort(PHW_DEVICE_EXTENSION ext, ULONG offset, ULONG orValue, ULONG keepMask) {
  if (!ext || (offset & 3) || offset >= kConfigBytes) return 0;
  auto* address = reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(0xCF8));
  auto* data = reinterpret_cast<PULONG>(static_cast<ULONG_PTR>(0xCFC));
  const ULONG device = PciSlotDevice(ext->ulPciSlot), function = PciSlotFunction(ext->ulPciSlot);
  std::lock_guard lk(g_config_port_mu);
  const ULONG saved = READ_PORT_ULONG(address);
  // Bit 31 enables the configuration cycle. Bus 1, device 0, function 0 and offset 0x10 give
  // 0x80010010.
  WRITE_PORT_ULONG(address, 0x80000000 | (ext->ulBusNumber & 0xFF) << 16 | device << 11 | function << 8 | offset);
  Stall(kStallStep);
  const ULONG old = READ_PORT_ULONG(data);
  WRITE_PORT_ULONG(data, orValue | (keepMask & old));
  Stall(kStallStep);
  // Puts back the address found on entry, for whoever had selected a register before.
  WRITE_PORT_ULONG(address, saved);
  return old;
}

ULONG ulMPUpdateBar0High(PVOID handle, ULONG flag, PULONG value) {
  PHW_DEVICE_EXTENSION ext = MPExtensionFromHandle(handle);
  if (!ext || !value) return 0;
  // Only the top seven bits can change. With *value 0xE3000000 and an old register of 0xD0000008,
  // 0xE2000008 is written; a zero flag writes those bits as zeros. The old value goes back through
  // the pointer, so a second call with the flag set and the same variable restores it.
  const ULONG old = ulMPConfigPort(ext, 0x10, flag ? (*value & 0xFE000000) : 0, 0x01FFFFFF);
  *value = old;
  return old;
}

void vMPStallMicroseconds(PVOID handle, ULONG microseconds) {
  if (!MPExtensionFromHandle(handle)) return;
  Stall(microseconds);
}

// ---- the cache flush on every processor ----
// Callers are serialised. A caller waiting for its turn answers the requests aimed at its own
// processor while it waits, so two processors flushing at once (each at dispatch level, with its
// DPC queue held) cannot wait for each other.
namespace {

constexpr unsigned kMaxProcessors = 32;
constexpr ULONGLONG kFlushWaitLimitNs = 1'000'000'000;  // one second of virtual time per processor

std::atomic<bool> g_flush_busy{false};
std::atomic<bool> g_flush_pending[kMaxProcessors];
KDPC g_flush_dpcs[kMaxProcessors];
std::once_flag g_flush_once;

void AnswerOwnRequest(ULONG processor) {
  // The exchange lets one request be taken once, whether the DPC or a caller spinning for its turn
  // sees it first. The instruction acts on the processor that executes it, so each has to answer
  // for itself.
  if (processor < kMaxProcessors && g_flush_pending[processor].exchange(false)) MachineWbinvd();
}

void FlushDpc(PKDPC, PVOID, PVOID, PVOID) { AnswerOwnRequest(KeGetCurrentProcessorNumber()); }

ULONGLONG NowNs() {
  LARGE_INTEGER f;
  LARGE_INTEGER c = KeQueryPerformanceCounter(&f);
  return static_cast<ULONGLONG>(c.QuadPart) * 1'000'000'000ull / static_cast<ULONGLONG>(f.QuadPart);
}

}  // namespace

void vMPFlushCachesAllProcessors() {
  const ULONG count = KeQueryActiveProcessorCount(nullptr);
  if (count <= 1) {
    MachineWbinvd();
    return;
  }
  // Done once because the DPC objects are reused, and initialising one again while it is queued
  // would damage the queue.
  std::call_once(g_flush_once, [] {
    for (unsigned p = 0; p < kMaxProcessors; ++p) {
      KeInitializeDpc(&g_flush_dpcs[p], FlushDpc, nullptr);
      KeSetImportanceDpc(&g_flush_dpcs[p], HighImportance);
    }
  });
  KIRQL old = KeGetCurrentIrql();
  const bool raised = old < DISPATCH_LEVEL;
  // At dispatch level the thread cannot move to another processor, so the number read next stays
  // right until the end.
  if (raised) KeRaiseIrql(DISPATCH_LEVEL, &old);
  const ULONG me = KeGetCurrentProcessorNumber();
  bool expected = false;
  while (!g_flush_busy.compare_exchange_weak(expected, true, std::memory_order_acquire)) {
    // A failed exchange stores the value it saw, true, in expected; without the reset the next
    // attempt could succeed while another caller holds the turn.
    expected = false;
    AnswerOwnRequest(me);
    MachinePause();
  }
  const ULONG processors = count < kMaxProcessors ? count : kMaxProcessors;
  for (ULONG p = 0; p < processors; ++p) {
    if (p == me) continue;
    // The flag is set before the DPC is queued, since a DPC that ran first would find no request.
    g_flush_pending[p].store(true);
    KeSetTargetProcessorDpc(&g_flush_dpcs[p], static_cast<CHAR>(p));
    KeInsertQueueDpc(&g_flush_dpcs[p], nullptr, nullptr);  // one still queued from earlier serves as well
  }
  for (ULONG p = 0; p < processors; ++p) {
    if (p == me) continue;
    // The limit starts afresh for each processor, so with four processors the waits can add up to
    // about three seconds.
    const ULONGLONG start = NowNs();
    while (g_flush_pending[p].load()) {
      MachinePause();
      if (NowNs() - start > kFlushWaitLimitNs) {
        // A processor that never answers (stuck at raised level) is left out rather than hung on.
        g_flush_pending[p].store(false);
        break;
      }
    }
  }
  MachineWbinvd();
  // The turn is given up before the level drops, so its holder cannot be preempted while others
  // spin for it.
  g_flush_busy.store(false, std::memory_order_release);
  if (raised) KeLowerIrql(old);
}

BOOL bMPCompareIds(const void* a, const void* b) {
  return a && b && std::memcmp(a, b, sizeof(GUID)) == 0 ? TRUE : FALSE;
}

// Rounds up to a multiple of 64: 65 gives 128, and 64 stays. Sizes above 0xFFFFFFC0 would wrap and
// give 0.
ULONG ulMPRound64(ULONG size) { return size > 0xFFFFFFC0 ? 0 : (size + 63) & ~63u; }

ULONG ulMPGetPageSize() { return PAGE_SIZE; }

void vMPBindOptionalServices(PHW_DEVICE_EXTENSION ext, PVIDEO_PORT_CONFIG_INFO config) {
  // Cleared first, so an early return leaves no pointers from a previous binding.
  g_MPDriver.Services = MP_OPTIONAL_SERVICES{};
  if (!ext || !config || !config->VideoPortGetProcAddress || g_MPDriver.ulOsVersion < MP_OS_XP) return;
  static const char* const kNames[MP_OPTIONAL_SERVICE_COUNT] = {
      "VideoPortAllocatePool",         "VideoPortFreePool",
      "VideoPortReleaseCommonBuffer",  "VideoPortAllocateCommonBuffer",
      "VideoPortCreateSecondaryDisplay", "VideoPortGetDmaAdapter",
      "VideoPortGetVersion",           "VideoPortLockBuffer",
      "VideoPortUnlockBuffer",         "VideoPortSetEvent",
      "VideoPortClearEvent",           "VideoPortRegisterBugcheckCallback",
      "VideoPortCreateEvent",          "VideoPortDeleteEvent",
      "VideoPortWaitForSingleObject",  "VideoPortCheckForDeviceExistence",
      "VideoPortFlushRegistry",
  };
  PVOID found[MP_OPTIONAL_SERVICE_COUNT];
  for (unsigned i = 0; i < MP_OPTIONAL_SERVICE_COUNT; ++i)
    found[i] = config->VideoPortGetProcAddress(ext, reinterpret_cast<PUCHAR>(const_cast<char*>(kNames[i])));
  // Copied by position, so the names must stand in the order of the structure's members. A service
  // that was not found stays null, which is why callers test each pointer before use.
  std::memcpy(&g_MPDriver.Services, found, sizeof found);
}

}  // extern "C"
