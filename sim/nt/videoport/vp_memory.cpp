// The VideoPort* services that touch memory: device extensions, device mappings, mappings into
// processes, pool, DMA common buffers, locked buffers, and the register accessors.
#include <algorithm>
#include <cstring>

#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "nt/videoport/vp_internal.h"
#include "win/mm.h"
#include "win/ob.h"

using sim::nt::Kernel;
using sim::nt::vp::Adapter;
using sim::nt::vp::DeviceMapping;
using sim::nt::vp::PortAccess;
using sim::nt::vp::VideoPort;

// Services a miniport calls to get at memory, most of them starting by resolving the extension
// through PortAccess::adapter. Device ranges are mapped and then recorded in one of two
// per-adapter lists, guarded by the port's lock, and the matching free call looks the address up
// there before it unmaps. Process views are not recorded: the user address space is asked about
// them at unmap time. DMA adapters are handed out as small heap wrappers listed in the port, so
// that ReleaseDmaAdapters can delete those never put back. Pool, locked buffers and register
// accessors forward to the kernel routines.
struct VP_DMA_ADAPTER {
  PDMA_ADAPTER inner;
};

namespace {

// PortAllocateExtension and PortFreeExtension both pass this tag, so the two must keep using the
// same one.
constexpr ULONG kExtensionTag = 0x65645056;  // "VPde"

// Used for process views only; the kernel mappings below make the same choice from the same flag
// with MmWriteCombined and MmNonCached.
sim::nt::Caching CachingOf(ULONG space) {
  return (space & VIDEO_MEMORY_SPACE_P6CACHE) ? sim::nt::Caching::WriteCombined : sim::nt::Caching::NonCached;
}

// The process a user mapping is for: null or the current-process handle mean the caller's.
bool ProcessOf(HANDLE handle, std::uint32_t* pid) {
  if (!handle || handle == NtCurrentProcess()) {
    *pid = Kernel::current().processes().current_pid();
    return true;
  }
  PVOID object = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, *PsProcessType, KernelMode, &object, nullptr))) return false;
  *pid = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(static_cast<PEPROCESS>(object))));
  // The reference is needed only while the id is read; from here on the process is known by its
  // pid alone.
  ObDereferenceObject(object);
  return true;
}

}  // namespace

namespace sim::nt::vp {

// Null for a size of zero as well as for a failed allocation, so a caller that allows empty
// extensions has to tell the two apart by the size.
PVOID PortAllocateExtension(ULONG size) {
  if (size == 0) return nullptr;
  PVOID p = ExAllocatePoolWithTag(NonPagedPool, size, kExtensionTag);
  if (p) std::memset(p, 0, size);
  return p;
}

void PortFreeExtension(PVOID extension, ULONG) {
  if (extension) ExFreePoolWithTag(extension, kExtensionTag);
}

}  // namespace sim::nt::vp

extern "C" {

// Maps a device range for the kernel, or for I/O space just checks it and hands back the port
// number as a pointer. Both kinds are recorded, so VideoPortFreeDeviceBase can find them by the
// returned address.
PVOID VideoPortGetDeviceBase(PVOID extension, PHYSICAL_ADDRESS address, ULONG length, UCHAR space) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortGetDeviceBase");
  if (length == 0) return nullptr;
  DeviceMapping m{nullptr, static_cast<ULONGLONG>(address.QuadPart), length, (space & VIDEO_MEMORY_SPACE_IO) != 0};
  // Asked before anything is mapped, so a refusal leaves nothing to undo.
  if (const auto& refuse = PortAccess::port().options().refuse_mapping; refuse && refuse(m.physical, length, m.io))
    return nullptr;
  if (m.io) {
    // The range must end within the 64K I/O ports: port 0xFFF0 with length 0x10 ends at exactly
    // 0x10000 and passes, length 0x11 is refused.
    if (m.physical + length > 0x10000) return nullptr;
    m.address = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(m.physical));  // the port number
  } else {
    m.address = MmMapIoSpace(address, length, (space & VIDEO_MEMORY_SPACE_P6CACHE) ? MmWriteCombined : MmNonCached);
    if (!m.address) return nullptr;
  }
  std::lock_guard lk(PortAccess::lock(PortAccess::port()));
  PortAccess::mappings(a).push_back(m);
  return m.address;
}

// The address must be the one VideoPortGetDeviceBase returned; a pointer into the middle of a
// mapping, or an unknown one, matches no entry and is ignored.
void VideoPortFreeDeviceBase(PVOID extension, PVOID address) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortFreeDeviceBase");
  std::lock_guard lk(PortAccess::lock(PortAccess::port()));
  auto& maps = PortAccess::mappings(a);
  auto it = std::find_if(maps.begin(), maps.end(), [&](const DeviceMapping& m) { return m.address == address; });
  if (it == maps.end()) return;
  // I/O entries never had a mapping made, so they only leave the list.
  if (!it->io) MmUnmapIoSpace(it->address, it->length);
  maps.erase(it);
}

// On input *virt matters only for a user-mode request, where it carries the process handle; on
// success it is overwritten with the mapped address. The I/O flag is tested first and wins if both
// flags are set.
VP_STATUS VideoPortMapMemory(PVOID extension, PHYSICAL_ADDRESS address, PULONG length, PULONG space, PVOID* virt) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortMapMemory");
  if (!length || !space || !virt || *length == 0) return ERROR_INVALID_PARAMETER;
  const auto pa = static_cast<std::uint64_t>(address.QuadPart);
  // Kernel and I/O mappings are the adapter's until VideoPortUnmapMemory releases them.
  auto keep = [&](PVOID at, bool io) {
    std::lock_guard lk(PortAccess::lock(PortAccess::port()));
    PortAccess::memory_mappings(a).push_back({at, pa, *length, io});
  };
  if (*space & VIDEO_MEMORY_SPACE_IO) {
    if (pa + *length > 0x10000) return ERROR_INVALID_PARAMETER;
    *virt = reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(pa));
    keep(*virt, true);
    return NO_ERROR;
  }
  if (*space & VIDEO_MEMORY_SPACE_USER_MODE) {
    std::uint32_t pid = 0;
    // The handle has to be read out of *virt before the view's address replaces it.
    if (!ProcessOf(*virt, &pid)) return ERROR_INVALID_PARAMETER;
    void* view = Kernel::current().phys().user().map_physical(pid, pa, *length, true, CachingOf(*space));
    if (!view) return ERROR_NOT_ENOUGH_MEMORY;
    *virt = view;
    // Returns without calling keep: VideoPortUnmapMemory recognizes a process view by its address,
    // not by the adapter's list.
    return NO_ERROR;
  }
  PVOID kva = MmMapIoSpace(address, *length, (*space & VIDEO_MEMORY_SPACE_P6CACHE) ? MmWriteCombined : MmNonCached);
  if (!kva) return ERROR_NOT_ENOUGH_MEMORY;
  *virt = kva;
  keep(kva, false);
  return NO_ERROR;
}

// Process views are tried first and need the process they were mapped in; for the adapter's own
// mappings the process argument is ignored.
VP_STATUS VideoPortUnmapMemory(PVOID extension, PVOID virt, HANDLE process) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortUnmapMemory");
  if (!virt) return ERROR_INVALID_PARAMETER;
  auto& user = Kernel::current().phys().user();
  if (auto where = user.where(virt)) {
    std::uint32_t pid = 0;
    if (!ProcessOf(process, &pid) || where->pid != pid) return ERROR_INVALID_PARAMETER;
    // Frees from the base the lookup reported, not from the pointer passed in.
    return user.free(pid, reinterpret_cast<void*>(where->base)) ? NO_ERROR : ERROR_INVALID_PARAMETER;
  }
  // A kernel mapping of this adapter's VideoPortMapMemory (a device base is VideoPortFreeDeviceBase's).
  DeviceMapping m;
  {
    std::lock_guard lk(PortAccess::lock(PortAccess::port()));
    auto& maps = PortAccess::memory_mappings(a);
    auto it = std::find_if(maps.begin(), maps.end(), [&](const DeviceMapping& x) { return x.address == virt; });
    if (it == maps.end()) return ERROR_INVALID_PARAMETER;
    // Copied out because the erase invalidates the entry, while the unmapping happens after the
    // lock is dropped. Mapping the same port twice leaves two equal entries, and each call removes
    // one.
    m = *it;
    maps.erase(it);
  }
  if (!m.io) MmUnmapIoSpace(m.address, m.length);
  return NO_ERROR;
}

// ---- pool ----

PVOID VideoPortAllocatePool(PVOID extension, VP_POOL_TYPE type, SIZE_T bytes, ULONG tag) {
  // The result is dropped; the call is made for its check of the extension.
  PortAccess::adapter(extension, "VideoPortAllocatePool");
  POOL_TYPE pool;
  switch (type) {
    case VpNonPagedPool: pool = NonPagedPool; break;
    case VpPagedPool: pool = PagedPool; break;
    case VpNonPagedPoolCacheAligned: pool = NonPagedPoolCacheAligned; break;
    case VpPagedPoolCacheAligned: pool = PagedPoolCacheAligned; break;
    default: return nullptr;
  }
  return ExAllocatePoolWithTag(pool, bytes, tag);
}

void VideoPortFreePool(PVOID extension, PVOID block) {
  PortAccess::adapter(extension, "VideoPortFreePool");
  if (block) ExFreePool(block);
}

// ---- DMA ----

PVP_DMA_ADAPTER VideoPortGetDmaAdapter(PVOID extension, PVP_DEVICE_DESCRIPTION description) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortGetDmaAdapter");
  if (!description) return nullptr;
  DEVICE_DESCRIPTION d{};
  d.Version = DEVICE_DESCRIPTION_VERSION2;
  d.Master = TRUE;
  d.ScatterGather = description->ScatterGather;
  d.Dma32BitAddresses = description->Dma32BitAddresses;
  d.Dma64BitAddresses = description->Dma64BitAddresses;
  d.BusNumber = a.function().location.bus;
  d.InterfaceType = DMA_INTERFACE_PCI;
  d.MaximumLength = description->MaximumLength;
  // IoGetDmaAdapter needs somewhere to store the map register count, which is not passed on to the
  // miniport.
  ULONG registers = 0;
  PDMA_ADAPTER inner = IoGetDmaAdapter(nullptr, &d, &registers);
  if (!inner) return nullptr;
  auto* adapter = new VP_DMA_ADAPTER{inner};
  VideoPort::Impl& impl = PortAccess::port().impl();
  std::lock_guard lk(impl.dma_mu);
  impl.dma_adapters.push_back(adapter);
  return adapter;
}

void VideoPortPutDmaAdapter(PVOID extension, PVP_DMA_ADAPTER adapter) {
  PortAccess::adapter(extension, "VideoPortPutDmaAdapter");
  if (!adapter) return;
  {
    VideoPort::Impl& impl = PortAccess::port().impl();
    std::lock_guard lk(impl.dma_mu);
    // Off the list before the delete below, or ReleaseDmaAdapters would delete the wrapper a
    // second time.
    std::erase(impl.dma_adapters, static_cast<void*>(adapter));
  }
  adapter->inner->DmaOperations->PutDmaAdapter(adapter->inner);
  delete adapter;
}


PVOID VideoPortAllocateCommonBuffer(PVOID extension, PVP_DMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logical,
                                    BOOLEAN cached, PVOID) {
  PortAccess::adapter(extension, "VideoPortAllocateCommonBuffer");
  if (!adapter || !logical || length == 0) return nullptr;
  return adapter->inner->DmaOperations->AllocateCommonBuffer(adapter->inner, length, logical, cached);
}

// Length, logical address and caching go to the kernel's adapter unchanged, so they must be those
// of the allocation.
void VideoPortReleaseCommonBuffer(PVOID extension, PVP_DMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical,
                                  PVOID virt, BOOLEAN cached) {
  PortAccess::adapter(extension, "VideoPortReleaseCommonBuffer");
  if (!adapter || !virt) return;
  adapter->inner->DmaOperations->FreeCommonBuffer(adapter->inner, length, logical, virt, cached);
}

// ---- locked buffers ----

PVOID VideoPortLockBuffer(PVOID extension, PVOID base, ULONG length, VP_LOCK_OPERATION operation) {
  PortAccess::adapter(extension, "VideoPortLockBuffer");
  if (!base || length == 0) return nullptr;
  PMDL mdl = IoAllocateMdl(base, length, FALSE, FALSE, nullptr);
  if (!mdl) return nullptr;
  // An address inside a process view is probed as user memory, anything else as kernel memory.
  const bool user = Kernel::current().phys().user().where(base).has_value();
  // Operations other than read and write are locked for modify, which covers both directions.
  const LOCK_OPERATION op = operation == VpReadAccess    ? IoReadAccess
                            : operation == VpWriteAccess ? IoWriteAccess
                                                         : IoModifyAccess;
  if (!NT_SUCCESS(MmProbeAndLockPages(mdl, user ? UserMode : KernelMode, op))) {
    // Nothing was locked, so only the MDL itself is released.
    IoFreeMdl(mdl);
    return nullptr;
  }
  // The MDL serves as the caller's handle and stays allocated until VideoPortUnlockBuffer gets it.
  return mdl;
}

void VideoPortUnlockBuffer(PVOID extension, PVOID mdl) {
  PortAccess::adapter(extension, "VideoPortUnlockBuffer");
  if (!mdl) return;
  // Unlocking comes first because the MDL holds the list of pages to unlock.
  MmUnlockPages(static_cast<PMDL>(mdl));
  IoFreeMdl(static_cast<PMDL>(mdl));
}

// ---- register accessors ----

UCHAR VideoPortReadRegisterUchar(volatile UCHAR* r) { return READ_REGISTER_UCHAR(r); }
USHORT VideoPortReadRegisterUshort(volatile USHORT* r) { return READ_REGISTER_USHORT(r); }
ULONG VideoPortReadRegisterUlong(volatile ULONG* r) { return READ_REGISTER_ULONG(r); }
void VideoPortWriteRegisterUchar(volatile UCHAR* r, UCHAR v) { WRITE_REGISTER_UCHAR(r, v); }
void VideoPortWriteRegisterUshort(volatile USHORT* r, USHORT v) { WRITE_REGISTER_USHORT(r, v); }
void VideoPortWriteRegisterUlong(volatile ULONG* r, ULONG v) { WRITE_REGISTER_ULONG(r, v); }
void VideoPortReadRegisterBufferUchar(volatile UCHAR* r, PUCHAR b, ULONG n) { READ_REGISTER_BUFFER_UCHAR(r, b, n); }
// The count is in elements, not bytes: n = 4 reads 16 bytes here, but 4 in the UCHAR form.
void VideoPortReadRegisterBufferUlong(volatile ULONG* r, PULONG b, ULONG n) { READ_REGISTER_BUFFER_ULONG(r, b, n); }
void VideoPortWriteRegisterBufferUchar(volatile UCHAR* r, PUCHAR b, ULONG n) { WRITE_REGISTER_BUFFER_UCHAR(r, b, n); }
void VideoPortWriteRegisterBufferUlong(volatile ULONG* r, PULONG b, ULONG n) { WRITE_REGISTER_BUFFER_ULONG(r, b, n); }

}  // extern "C"

namespace sim::nt::vp {

// The list holds void pointers, so each is cast back to its real type for the delete. A wrapper
// still held by a miniport is invalid afterwards.
void ReleaseDmaAdapters(VideoPort& port) {
  VideoPort::Impl& impl = port.impl();
  std::lock_guard lk(impl.dma_mu);
  // Only the port's wrappers go: common buffers may still live on the kernel's adapters, which the
  // kernel keeps until it stops.
  for (void* p : impl.dma_adapters) delete static_cast<VP_DMA_ADAPTER*>(p);
  impl.dma_adapters.clear();
}

}  // namespace sim::nt::vp
