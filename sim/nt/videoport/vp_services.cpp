// The VideoPort* services a miniport calls (those that do not touch memory mappings; see vp_memory.cpp).
#include <algorithm>
#include <cstring>

#include "nt/bugcheck.h"
#include "nt/kernel.h"
#include "nt/rtl_text.h"
#include "nt/videoport/vp_internal.h"
#include "win/machine.h"

using sim::nt::Fatal;
using sim::nt::Kernel;
using sim::nt::vp::Adapter;
using sim::nt::vp::PortAccess;
using sim::nt::vp::VideoPort;

namespace {

// Inclusive limit of 1,048,576 bytes: VideoPortSetRegistryParameters refuses only lengths above
// it.
constexpr ULONG kMaxRegistryValueBytes = 1u << 20;
constexpr ULONG kMaxRegistryNameChars = 255;
constexpr ULONG kBugcheckAreaMax = 64 * 1024;

// Copies a zero-terminated name. A name that is too long comes back empty, so callers reject it
// with the same empty() test that catches a blank name.
std::u16string NameOf(PCWSTR name) {
  std::u16string s;
  for (ULONG i = 0; name[i]; ++i) {
    // Reaching index 255 means a 256th character exists, so a name of exactly 255 characters still
    // passes.
    if (i == kMaxRegistryNameChars) return {};
    s.push_back(name[i]);
  }
  return s;
}

// Whether [base, base+length) lies inside [start, start+size).
bool Inside(ULONGLONG base, ULONGLONG length, ULONGLONG start, ULONGLONG size) {
  // Compares differences rather than end addresses, because base + length could wrap. The first
  // two tests keep both subtractions from going below zero, so their order matters. With start
  // 0x3B0 and size 0x30, base 0x3C0 with length 0x20 fits (0x10 <= 0x10), while length 0x21 does
  // not (0x10 > 0xF).
  return base >= start && length <= size && base - start <= size - length;
}

// Treats ranges as half-open, so neighbours do not collide: 0x3B0 and 0x3C0, each 0x10 long, fail
// the second comparison (0x3C0 < 0x3C0). Port and memory ranges with equal numbers are separate
// address spaces and do not conflict.
bool Overlaps(const VIDEO_ACCESS_RANGE& a, const VIDEO_ACCESS_RANGE& b) {
  if (a.RangeInIoSpace != b.RangeInIoSpace) return false;
  const ULONGLONG a0 = static_cast<ULONGLONG>(a.RangeStart.QuadPart), b0 = static_cast<ULONGLONG>(b.RangeStart.QuadPart);
  return a0 < b0 + b.RangeLength && b0 < a0 + a.RangeLength;
}

// Legacy VGA ranges any display function may claim.
bool LegacyVga(const VIDEO_ACCESS_RANGE& r) {
  const auto base = static_cast<ULONGLONG>(r.RangeStart.QuadPart);
  // The whole range must fit: ports 0x3B0 to 0x3DF, or memory 0xA0000 to 0xBFFFF.
  return r.RangeInIoSpace ? Inside(base, r.RangeLength, 0x3B0, 0x30) : Inside(base, r.RangeLength, 0xA0000, 0x20000);
}

// One routine serves every registration made by VideoPortRegisterBugcheckCallback. The kernel
// hands back just the buffer, so the buffer's address identifies which registration is being
// called.
void BugcheckTrampoline(PVOID buffer, ULONG) {
  auto* port = VideoPort::get();
  if (!port) return;
  auto& impl = PortAccess::impl(*port);
  auto stop = Kernel::current().bugchecks().stopped();
  if (!stop) return;
  for (auto& r : impl.bugchecks) {
    // The kernel's registration carries no stop code, so the filter on the code the miniport asked
    // for happens here.
    if (r->area.data() != buffer || r->code != stop->code) continue;
    r->callback(r->adapter->extension(), stop->code, r->area.data(), static_cast<ULONG>(r->area.size()));
  }
}

// Runs as the adapter timer's DPC routine, so its context argument must be the Adapter itself.
// HwTimer is looked up at each firing, and a driver that supplied none gets no call.
void TimerTrampoline(PKDPC, PVOID adapter, PVOID, PVOID) {
  auto* a = static_cast<Adapter*>(adapter);
  auto fn = PortAccess::init_data(PortAccess::port()).HwTimer;
  if (fn) fn(a->extension());
}

}  // namespace

namespace sim::nt::vp {

// The optional services by name, as VideoPortGetProcAddress answers them.
PVOID PortGetProcAddress(PVOID extension, PUCHAR name) {
  PortAccess::adapter(extension, "VideoPortGetProcAddress");
  if (!name) return nullptr;
  struct Row {
    const char* name;
    PVOID fn;
  };
  // A service can be found by name only if it has a row here. The pointers lose their type, so the
  // miniport must cast each one back to that service's own prototype.
  static const Row kServices[] = {
      {"VideoPortAllocatePool", reinterpret_cast<PVOID>(VideoPortAllocatePool)},
      {"VideoPortFreePool", reinterpret_cast<PVOID>(VideoPortFreePool)},
      {"VideoPortReleaseCommonBuffer", reinterpret_cast<PVOID>(VideoPortReleaseCommonBuffer)},
      {"VideoPortAllocateCommonBuffer", reinterpret_cast<PVOID>(VideoPortAllocateCommonBuffer)},
      {"VideoPortCreateSecondaryDisplay", reinterpret_cast<PVOID>(VideoPortCreateSecondaryDisplay)},
      {"VideoPortGetDmaAdapter", reinterpret_cast<PVOID>(VideoPortGetDmaAdapter)},
      {"VideoPortPutDmaAdapter", reinterpret_cast<PVOID>(VideoPortPutDmaAdapter)},
      {"VideoPortGetVersion", reinterpret_cast<PVOID>(VideoPortGetVersion)},
      {"VideoPortLockBuffer", reinterpret_cast<PVOID>(VideoPortLockBuffer)},
      {"VideoPortUnlockBuffer", reinterpret_cast<PVOID>(VideoPortUnlockBuffer)},
      {"VideoPortSetEvent", reinterpret_cast<PVOID>(VideoPortSetEvent)},
      {"VideoPortClearEvent", reinterpret_cast<PVOID>(VideoPortClearEvent)},
      {"VideoPortRegisterBugcheckCallback", reinterpret_cast<PVOID>(VideoPortRegisterBugcheckCallback)},
      {"VideoPortCreateEvent", reinterpret_cast<PVOID>(VideoPortCreateEvent)},
      {"VideoPortDeleteEvent", reinterpret_cast<PVOID>(VideoPortDeleteEvent)},
      {"VideoPortWaitForSingleObject", reinterpret_cast<PVOID>(VideoPortWaitForSingleObject)},
      {"VideoPortCheckForDeviceExistence", reinterpret_cast<PVOID>(VideoPortCheckForDeviceExistence)},
      {"VideoPortFlushRegistry", reinterpret_cast<PVOID>(VideoPortFlushRegistry)},
  };
  const char* wanted = reinterpret_cast<const char*>(name);
  const auto& removed = PortAccess::port().options().removed_services;
  // Tested before the table, so a service removed by the options answers null exactly as an
  // unknown name does.
  if (removed.count(wanted)) return nullptr;
  // The match is exact and case-sensitive.
  for (const Row& row : kServices)
    if (std::strcmp(row.name, wanted) == 0) return row.fn;
  return nullptr;
}

}  // namespace sim::nt::vp

extern "C" {

ULONG VideoPortInitialize(PVOID argument1, PVOID argument2, PVIDEO_HW_INITIALIZATION_DATA data, PVOID context) {
  return PortAccess::register_driver(argument1, argument2, data, context);
}

// ---- resources ----

VP_STATUS VideoPortGetAccessRanges(PVOID extension, ULONG, PVOID, ULONG count, PVIDEO_ACCESS_RANGE ranges,
                                   PVOID vendor, PVOID device, PULONG slot) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortGetAccessRanges");
  const auto& f = a.function();
  USHORT v = 0, d = 0;
  // The ids arrive as untyped pointers, so they are copied bytewise without assuming alignment.
  // Only the first 16-bit id at each pointer is read.
  if (vendor) std::memcpy(&v, vendor, sizeof v);
  if (device) std::memcpy(&d, device, sizeof d);
  // A null pointer skips its check, and a device id of 0 matches any device of that vendor. For a
  // function 0x1234:0x0005, asking for 0x1234 with 0 succeeds and 0x1234 with 6 returns
  // ERROR_DEV_NOT_EXIST.
  if ((vendor && v != f.vendor_id) || (device && d != 0 && d != f.device_id)) return ERROR_DEV_NOT_EXIST;
  // Checked before the array pointer, so a count that is too small reports ERROR_MORE_DATA even
  // when ranges is null, and nothing has been written yet.
  if (count < f.resources.size()) return ERROR_MORE_DATA;
  if (!ranges) return ERROR_INVALID_PARAMETER;
  for (ULONG i = 0; i < count; ++i) {
    // Clears each entry the caller provided, including those beyond the resources. With count 6
    // and three resources, entries 3 to 5 end up all zero, so a miniport can recognise them by
    // their zero length.
    ranges[i] = VIDEO_ACCESS_RANGE{};
    if (i >= f.resources.size()) continue;
    ranges[i].RangeStart.QuadPart = static_cast<LONGLONG>(f.resources[i].base);
    ranges[i].RangeLength = f.resources[i].length;
    ranges[i].RangeInIoSpace = f.resources[i].io ? 1 : 0;
    ranges[i].RangeVisible = 1;
    // Reported as shareable, so a miniport that passes these entries on unchanged to
    // VideoPortVerifyAccessRanges conflicts only with another adapter's exclusive claim.
    ranges[i].RangeShareable = 1;
  }
  if (slot) *slot = f.location.slot();
  return NO_ERROR;
}

// Replaces the adapter's claims as a whole. The new set is stored after the last range has passed,
// so a refused call leaves the earlier claims as they were.
VP_STATUS VideoPortVerifyAccessRanges(PVOID extension, ULONG count, PVIDEO_ACCESS_RANGE ranges) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortVerifyAccessRanges");
  VideoPort& port = PortAccess::port();
  // Held from the first check to the final assign; otherwise two adapters could each pass the
  // overlap test and then both record conflicting ranges.
  std::lock_guard lk(PortAccess::lock(port));
  auto& claimed = PortAccess::claims(a);
  // A count of zero gives up the adapter's claims; the ranges pointer is not looked at.
  if (count == 0) {
    claimed.clear();
    return NO_ERROR;
  }
  if (!ranges) return ERROR_INVALID_PARAMETER;
  for (ULONG i = 0; i < count; ++i) {
    const VIDEO_ACCESS_RANGE& r = ranges[i];
    const auto base = static_cast<ULONGLONG>(r.RangeStart.QuadPart);
    // Legacy VGA ranges count as owned without appearing among the function's resources, but they
    // still go through the overlap test below.
    bool owned = LegacyVga(r);
    // The range must lie within a single resource of the same space. One that spans two adjacent
    // resources is refused.
    for (const auto& res : a.function().resources)
      if (!owned && static_cast<bool>(res.io) == static_cast<bool>(r.RangeInIoSpace) &&
          Inside(base, r.RangeLength, res.base, res.length))
        owned = true;
    if (!owned) return ERROR_INVALID_PARAMETER;
    for (Adapter* other : port.adapters()) {
      // Another adapter object at the same location stands for the same function, so its claims
      // are not treated as a conflict.
      if (other == &a || other->function().location == a.function().location) continue;
      // An overlap is accepted when both sides are shareable. Two adapters may both claim 0xA0000
      // that way, but one exclusive claim is enough to refuse the call.
      for (const auto& c : PortAccess::claims(*other))
        if (Overlaps(c, r) && !(c.RangeShareable && r.RangeShareable)) return ERROR_INVALID_PARAMETER;
    }
  }
  claimed.assign(ranges, ranges + count);
  return NO_ERROR;
}

// Returns a pointer into a copy held by the adapter. The miniport does not free it, and it stays
// valid only until the next call for the same adapter.
PVOID VideoPortGetRomImage(PVOID extension, PVOID, ULONG, ULONG length) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortGetRomImage");
  auto& copy = PortAccess::rom_copy(a);
  // Emptied before anything can fail, so even a call that returns null ends the life of the
  // pointer given out earlier. A length of 0 is a way to do just that.
  copy.clear();
  if (length == 0) return nullptr;
  std::vector<UCHAR> rom = PortAccess::port().machine().rom_image(a.function().location);
  if (rom.empty()) return nullptr;
  // The buffer has the requested length whatever the ROM's size. Asking for 0x10000 bytes of a
  // 0x8000-byte image gives the image followed by 0x8000 bytes of 0xFF; a longer image is cut at
  // length.
  copy.assign(length, 0xFF);
  std::memcpy(copy.data(), rom.data(), std::min<std::size_t>(length, rom.size()));
  return copy.data();
}

VP_STATUS VideoPortSetTrappedEmulatorPorts(PVOID extension, ULONG count, PVIDEO_ACCESS_RANGE ranges) {
  PortAccess::adapter(extension, "VideoPortSetTrappedEmulatorPorts");
  // A zero count is accepted with a null array; a non-zero count needs one.
  if (count && !ranges) return ERROR_INVALID_PARAMETER;
  return NO_ERROR;
}

ULONG VideoPortGetBusData(PVOID extension, BUS_DATA_TYPE type, ULONG slot, PVOID buffer, ULONG offset, ULONG length) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortGetBusData");
  // Zero is the byte count for a request that cannot be served, so callers should compare the
  // result with the length they asked for.
  if (type != PCIConfiguration || !buffer || length == 0) return 0;
  // The bus comes from the adapter but the slot from the caller, so a miniport can read other
  // functions on its own bus and no other bus.
  return PortAccess::port().machine().read_config(a.function().location.bus, slot, buffer, offset, length);
}

ULONG VideoPortSetBusData(PVOID extension, BUS_DATA_TYPE type, ULONG slot, PVOID buffer, ULONG offset, ULONG length) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortSetBusData");
  if (type != PCIConfiguration || !buffer || length == 0) return 0;
  // As for reading, the adapter fixes the bus and the caller picks the slot.
  return PortAccess::port().machine().write_config(a.function().location.bus, slot, buffer, offset, length);
}

// ---- registry and event log ----

VP_STATUS VideoPortGetRegistryParameters(PVOID extension, PWSTR name, UCHAR, PMINIPORT_GET_REGISTRY_ROUTINE callback,
                                         PVOID context) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortGetRegistryParameters");
  sim::nt::CheckCallerIrql();  // the registry is paged: callers run below dispatch level
  if (!name || !callback) return ERROR_INVALID_PARAMETER;
  // A blank name and one over 255 characters both come back empty and are refused below.
  std::u16string n = NameOf(name);
  if (n.empty()) return ERROR_INVALID_PARAMETER;
  std::vector<UCHAR> data;
  // A value that does not exist ends the call here, without running the miniport's callback.
  if (!PortAccess::port().registry_get(&a, n, &data)) return ERROR_INVALID_PARAMETER;
  // Gives the callback a non-null pointer when the value exists but holds no bytes; the length
  // passed is then 0.
  UCHAR empty = 0;
  // The callback's status becomes the result. The bytes live in a local vector, so the miniport
  // must copy what it wants to keep before returning.
  return callback(extension, context, name, data.empty() ? &empty : data.data(), static_cast<ULONG>(data.size()));
}

VP_STATUS VideoPortSetRegistryParameters(PVOID extension, PWSTR name, PVOID data, ULONG length) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortSetRegistryParameters");
  sim::nt::CheckCallerIrql();
  // Null data is allowed with length 0, which stores an empty value.
  if (!name || (length && !data) || length > kMaxRegistryValueBytes) return ERROR_INVALID_PARAMETER;
  std::u16string n = NameOf(name);
  if (n.empty()) return ERROR_INVALID_PARAMETER;
  const auto* bytes = static_cast<const UCHAR*>(data);
  return PortAccess::port().registry_set(&a, n, std::vector<UCHAR>(bytes, bytes + length)) ? NO_ERROR
                                                                                          : ERROR_INVALID_PARAMETER;
}

VP_STATUS VideoPortFlushRegistry(PVOID extension) {
  PortAccess::adapter(extension, "VideoPortFlushRegistry");
  return NO_ERROR;
}

void VideoPortLogError(PVOID extension, PVIDEO_REQUEST_PACKET, VP_STATUS code, ULONG unique_id) {
  // The request packet plays no part: the entry is logged against the adapter, not against a
  // request.
  PortAccess::log_error(PortAccess::adapter(extension, "VideoPortLogError"), code, unique_id);
}

VP_STATUS VideoPortInt10(PVOID extension, PVIDEO_X86_BIOS_ARGUMENTS args) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortInt10");
  if (!args) return ERROR_INVALID_PARAMETER;
  return PortAccess::port().machine().int10(a.function().location, *args);
}

// ---- children and secondary displays ----

VP_STATUS VideoPortEnumerateChildren(PVOID extension, PVOID) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortEnumerateChildren");
  // Asked from a DPC (a hot-plug interrupt) the walk, and the miniport's child callback with its
  // registry reads, runs later at passive level, as the system does it.
  if (KeGetCurrentIrql() > PASSIVE_LEVEL) return PortAccess::port().enumerate_children_later(&a);
  return PortAccess::port().enumerate_children(&a);
}

VP_STATUS VideoPortCreateSecondaryDisplay(PVOID extension, PVOID* secondary, ULONG flags) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortCreateSecondaryDisplay");
  if (!secondary) return ERROR_INVALID_PARAMETER;
  Adapter* s = PortAccess::create_secondary(a, flags);
  // On failure the caller's pointer is left unwritten.
  if (!s) return ERROR_DEV_NOT_EXIST;
  *secondary = s->extension();
  return NO_ERROR;
}

// Maps a pointer the miniport holds to the extension of the adapter responsible for it. A
// secondary display's extension leads to its parent's, a primary's to itself, and a child
// extension or child device to the adapter that owns it. Anything unknown gives null.
PVOID VideoPortGetAssociatedDeviceExtension(PVOID device) {
  VideoPort& port = PortAccess::port();
  for (Adapter* a : port.adapters()) {
    if (a->extension() == device) return a->parent() ? a->parent()->extension() : a->extension();
    // Empty child buffers are skipped because data() on one may be null, which would make a null
    // device look like a match.
    for (auto& [index, child] : PortAccess::child_extensions(*a))
      if (!child.empty() && child.data() == device) return a->extension();
    if (a->owns_child_device(device)) return a->extension();
  }
  return nullptr;
}

// ---- events ----

VP_STATUS VideoPortCreateEvent(PVOID extension, ULONG flags, PVOID, PVIDEO_PORT_EVENT* event) {
  PortAccess::adapter(extension, "VideoPortCreateEvent");
  if (!event) return ERROR_INVALID_PARAMETER;
  // Two allocations, both owned by the port's event list until VideoPortDeleteEvent frees them.
  auto* e = new VIDEO_PORT_EVENT{new KEVENT{}, flags};
  // A notification event stays signalled until it is cleared; a synchronization event releases one
  // waiter and resets itself.
  KeInitializeEvent(e->pKEvent, (flags & VIDEO_PORT_EVENT_NOTIFICATION) ? NotificationEvent : SynchronizationEvent,
                    (flags & VIDEO_PORT_EVENT_INITIAL_STATE) ? TRUE : FALSE);
  auto& impl = PortAccess::impl(PortAccess::port());
  std::lock_guard lk(impl.events_mu);
  impl.events.push_back(e);
  *event = e;
  return NO_ERROR;
}

VP_STATUS VideoPortDeleteEvent(PVOID extension, PVIDEO_PORT_EVENT event) {
  PortAccess::adapter(extension, "VideoPortDeleteEvent");
  auto& impl = PortAccess::impl(PortAccess::port());
  std::lock_guard lk(impl.events_mu);
  // The pointer is looked up by address before it is dereferenced, so null or a pointer that is
  // not in the list returns ERROR_INVALID_PARAMETER without being touched.
  auto it = std::find(impl.events.begin(), impl.events.end(), event);
  if (it == impl.events.end()) return ERROR_INVALID_PARAMETER;
  impl.events.erase(it);
  // The KEVENT goes first because its address is stored in the event freed next.
  delete event->pKEvent;
  delete event;
  return NO_ERROR;
}

LONG VideoPortSetEvent(PVOID, PVIDEO_PORT_EVENT event) {
  if (!event || !event->pKEvent) return 0;
  // Returns the previous signal state, so 0 means either that the event was clear or that no
  // usable event was passed.
  return KeSetEvent(event->pKEvent, 0, FALSE);
}

void VideoPortClearEvent(PVOID, PVIDEO_PORT_EVENT event) {
  if (event && event->pKEvent) KeClearEvent(event->pKEvent);
}

VP_STATUS VideoPortWaitForSingleObject(PVOID, PVOID object, PLARGE_INTEGER timeout) {
  // The object is taken to be a VIDEO_PORT_EVENT, not a raw KEVENT, so callers must pass what
  // VideoPortCreateEvent gave them.
  auto* event = static_cast<PVIDEO_PORT_EVENT>(object);
  if (!event || !event->pKEvent) return ERROR_INVALID_PARAMETER;
  // A null timeout waits without limit. Otherwise it counts 100 ns units, negative for a relative
  // wait: -10,000,000 is one second.
  NTSTATUS s = KeWaitForSingleObject(event->pKEvent, Executive, KernelMode, FALSE, timeout);
  // Any other wait status is folded into STATUS_TIMEOUT, so the caller learns only whether the
  // wait was satisfied.
  return s == STATUS_SUCCESS ? NO_ERROR : static_cast<VP_STATUS>(STATUS_TIMEOUT);
}

// Searches all the port's functions, not just the caller's. Vendor and device must match exactly,
// while a zero revision, subvendor or subsystem matches anything.
BOOLEAN VideoPortCheckForDeviceExistence(PVOID extension, USHORT vendor, USHORT device, UCHAR revision,
                                         USHORT subvendor, USHORT subsystem, ULONG) {
  PortAccess::adapter(extension, "VideoPortCheckForDeviceExistence");
  for (const auto& f : PortAccess::port().functions()) {
    if (f.vendor_id != vendor || f.device_id != device) continue;
    if (revision && f.revision_id != revision) continue;
    if (subvendor && f.subsystem_vendor_id != subvendor) continue;
    if (subsystem && f.subsystem_id != subsystem) continue;
    return TRUE;
  }
  return FALSE;
}

// ---- version, bug checks, interfaces ----

VP_STATUS VideoPortGetVersion(PVOID extension, PVPOSVERSIONINFO info) {
  PortAccess::adapter(extension, "VideoPortGetVersion");
  // The caller must set Size beforehand. A larger structure is accepted, and Size itself is not
  // changed.
  if (!info || info->Size < sizeof(VPOSVERSIONINFO)) return ERROR_INVALID_PARAMETER;
  // The version comes from two places: the system's numbers from the kernel configuration, the
  // service pack from the video port's options.
  const auto& c = Kernel::current().config();
  const auto& o = PortAccess::port().options();
  info->MajorVersion = c.os_major;
  info->MinorVersion = c.os_minor;
  info->BuildNumber = c.os_build;
  info->ServicePackMajor = o.service_pack_major;
  info->ServicePackMinor = o.service_pack_minor;
  return NO_ERROR;
}

VP_STATUS VideoPortRegisterBugcheckCallback(PVOID extension, ULONG code, PVIDEO_BUGCHECK_CALLBACK callback,
                                            ULONG size) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortRegisterBugcheckCallback");
  if (!callback || size == 0 || size > kBugcheckAreaMax) return ERROR_INVALID_PARAMETER;
  auto& impl = PortAccess::impl(PortAccess::port());
  // Allocated on its own because the kernel is given the addresses of the record and the area, and
  // those must not move when the list of registrations grows.
  auto r = std::make_unique<sim::nt::vp::BugcheckRegistration>();
  r->adapter = &a;
  r->code = code;
  r->callback = callback;
  // Sized before registration and not to be resized afterwards: its data pointer goes to the
  // kernel and is also what BugcheckTrampoline matches on.
  r->area.assign(size, 0);
  KeInitializeCallbackRecord(&r->record);
  static UCHAR component[] = "VideoPort";
  // If the kernel refuses, the registration is still owned by the local pointer and is freed on
  // return.
  if (!KeRegisterBugCheckCallback(&r->record, BugcheckTrampoline, r->area.data(), size, component))
    return ERROR_INVALID_PARAMETER;
  std::lock_guard lk(impl.bugcheck_mu);
  // Until it is in this list, BugcheckTrampoline cannot find the registration.
  impl.bugchecks.push_back(std::move(r));
  return NO_ERROR;
}

VP_STATUS VideoPortQueryServices(PVOID extension, VIDEO_PORT_SERVICES type, PINTERFACE iface) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortQueryServices");
  if (!iface) return ERROR_INVALID_PARAMETER;
  // ERROR_INVALID_FUNCTION says the interface is not available here. ERROR_INVALID_PARAMETER, at
  // the end, says the version or size asked for did not fit.
  if (type != VideoPortServicesAGP) return ERROR_INVALID_FUNCTION;
  VideoPort& port = PortAccess::port();
  const auto& agp = port.options().agp;
  if (!agp.available || !a.function().agp) return ERROR_INVALID_FUNCTION;
  auto* record = reinterpret_cast<PVIDEO_PORT_AGP_INTERFACE>(iface);
  // The caller fills in Version and Size first. The version must match exactly, though the record
  // may be larger than needed. A version 2 request where max_version is 1 is not downgraded: it
  // also fails the next test, and the caller must ask again for version 1.
  if (iface->Version == VIDEO_PORT_AGP_INTERFACE_VERSION_2 && iface->Size >= VIDEO_PORT_AGP_INTERFACE_SIZE_2 &&
      agp.max_version >= 2) {
    sim::nt::vp::FillAgpInterface(port, a.function().location, record, VIDEO_PORT_AGP_INTERFACE_VERSION_2);
    return NO_ERROR;
  }
  if (iface->Version == VIDEO_PORT_AGP_INTERFACE_VERSION_1 && iface->Size >= VIDEO_PORT_AGP_INTERFACE_SIZE_1) {
    sim::nt::vp::FillAgpInterface(port, a.function().location, record, VIDEO_PORT_AGP_INTERFACE_VERSION_1);
    return NO_ERROR;
  }
  return ERROR_INVALID_PARAMETER;
}

// ---- interrupts, DPCs, timers ----

BOOLEAN VideoPortSynchronizeExecution(PVOID extension, VIDEO_SYNCHRONIZE_PRIORITY priority,
                                      PMINIPORT_SYNCHRONIZE_ROUTINE routine, PVOID context) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortSynchronizeExecution");
  if (!routine) return FALSE;
  return PortAccess::synchronize(a, routine, context, priority) ? TRUE : FALSE;
}

BOOLEAN VideoPortQueueDpc(PVOID extension, PMINIPORT_DPC_ROUTINE routine, PVOID context) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortQueueDpc");
  if (!routine) return FALSE;
  // Each adapter has one DPC object, with the routine and context travelling as its two arguments.
  // While it is still queued, a second request returns FALSE and its routine and context are
  // dropped.
  return KeInsertQueueDpc(&PortAccess::dpc(a), reinterpret_cast<PVOID>(routine), context);
}

VP_STATUS VideoPortEnableInterrupt(PVOID extension) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortEnableInterrupt");
  return PortAccess::set_interrupt(a, true) ? NO_ERROR : ERROR_INVALID_FUNCTION;
}

VP_STATUS VideoPortDisableInterrupt(PVOID extension) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortDisableInterrupt");
  return PortAccess::set_interrupt(a, false) ? NO_ERROR : ERROR_INVALID_FUNCTION;
}

void VideoPortStartTimer(PVOID extension) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortStartTimer");
  // The trampoline finds HwTimer when it fires, so starting the timer in a driver without one has
  // no visible effect.
  PortAccess::start_timer(a, TimerTrampoline);
}

void VideoPortStopTimer(PVOID extension) {
  Adapter& a = PortAccess::adapter(extension, "VideoPortStopTimer");
  PortAccess::stop_timer(a);
}

void VideoPortStallExecution(ULONG microseconds) { KeStallExecutionProcessor(microseconds); }

KIRQL VideoPortGetCurrentIrql() { return KeGetCurrentIrql(); }

LONG VideoPortInterlockedExchange(LONG volatile* target, LONG value) {
  // Returns the value that was replaced. Reading and writing are a single atomic step, so a store
  // by another processor cannot slip in between.
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

// ---- ports and plain memory ----

UCHAR VideoPortReadPortUchar(PUCHAR port) { return READ_PORT_UCHAR(port); }
USHORT VideoPortReadPortUshort(PUSHORT port) { return READ_PORT_USHORT(port); }
ULONG VideoPortReadPortUlong(PULONG port) { return READ_PORT_ULONG(port); }
void VideoPortWritePortUchar(PUCHAR port, UCHAR value) { WRITE_PORT_UCHAR(port, value); }
void VideoPortWritePortUshort(PUSHORT port, USHORT value) { WRITE_PORT_USHORT(port, value); }
void VideoPortWritePortUlong(PULONG port, ULONG value) { WRITE_PORT_ULONG(port, value); }

void VideoPortZeroMemory(PVOID destination, ULONG length) {
  if (destination && length) std::memset(destination, 0, length);
}

void VideoPortMoveMemory(PVOID destination, PVOID source, ULONG length) {
  // memmove, so the source and destination may overlap.
  if (destination && source && length) std::memmove(destination, source, length);
}

}  // extern "C"
