// The AGP services the port hands out for VideoPortQueryServices: reservations of aperture address space,
// commits that give their pages RAM frames in the host bridge's translation table, kernel and process views
// of the aperture (a page shows its frame once committed, the aperture's unbacked memory before),
// and the rate, set in the AGP commands of the host bridge and of the function that asked. Bases and
// failures (and, for a test, the rate's answer) are set through the port's options.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "nt/videoport/vp_internal.h"
#include "win/mm.h"
#include "win/ob.h"

namespace sim::nt::vp {

namespace {

constexpr ULONGLONG kPage = 4096;

AgpState& State(PVOID context) { return *static_cast<AgpMaster*>(context)->state; }
AgpOptions& Options() { return VideoPort::current().options().agp; }

// Counts down an injected failure; true when this call fails.
bool Fails(int& counter) {
  if (counter <= 0) return false;
  --counter;
  return true;
}

AgpPhysical* FindPhysical(AgpState& s, PVOID handle) {
  for (auto& p : s.physical)
    if (&p == handle) return &p;
  return nullptr;
}

AgpVirtual* FindVirtual(AgpState& s, PVOID handle) {
  for (auto& v : s.virtuals)
    if (&v == handle) return &v;
  return nullptr;
}

bool RangeOk(ULONG pages, ULONG offset, ULONG total) {
  return pages != 0 && offset <= total && pages <= total - offset;
}

PhysicalMemory& Phys() { return Kernel::current().phys(); }

// The process a user view is for: the current one for NtCurrentProcess, else the one the handle names.
bool ProcessOfHandle(HANDLE handle, std::uint32_t* pid) {
  if (handle == NtCurrentProcess()) {
    *pid = Kernel::current().processes().current_pid();
    return true;
  }
  PVOID object = nullptr;
  if (!NT_SUCCESS(ObReferenceObjectByHandle(handle, 0, *PsProcessType, KernelMode, &object, nullptr))) return false;
  *pid = static_cast<std::uint32_t>(reinterpret_cast<ULONG_PTR>(PsGetProcessId(static_cast<PEPROCESS>(object))));
  ObDereferenceObject(object);
  return true;
}

// Writes the host bridge's entries of pages [offset, offset + pages) of a reservation: each frame | 1 when
// entering, 0 when clearing. Pages outside the bridge's aperture (or without a table) have no entry.
void WriteEntries(const AgpState& s, const AgpPhysical& p, ULONG offset, ULONG pages, bool enter) {
  if (!s.aperture.table || p.base < s.aperture.base) return;
  const ULONGLONG first = (p.base - s.aperture.base) / kPage, count = s.aperture.size / kPage;
  for (ULONG i = offset; i < offset + pages; ++i) {
    if (first + i >= count) break;
    const std::uint32_t entry = enter ? static_cast<std::uint32_t>(p.frames[i]) | 1u : 0u;
    Phys().write(s.aperture.table + 4 * (first + i), &entry, 4);
  }
}

// What page `i` of a reservation shows in a view: its committed frame; uncommitted, the page at its own
// bus address, what the CPU reaches through the aperture where the bridge's table maps nothing. 0 when
// nothing answers there (a reservation outside the bridge's aperture).
std::uint64_t PageSeen(const AgpPhysical& p, ULONG i) {
  if (p.frames[i]) return p.frames[i];
  const std::uint64_t bus = p.base + static_cast<std::uint64_t>(i) * kPage;
  return Phys().is_device_memory(bus) ? bus : 0;
}

// Shows pages [offset, offset + pages) of the view (those not shown yet), each what PageSeen gives; all
// of them or, when one has nothing to show, none.
bool ShowPages(AgpVirtual& v, ULONG offset, ULONG pages) {
  std::vector<std::uint64_t> seen(pages);
  for (ULONG i = 0; i < pages; ++i)
    if (!v.shown[offset + i] && !(seen[i] = PageSeen(*v.physical, offset + i))) return false;
  for (ULONG i = offset; i < offset + pages;) {
    if (v.shown[i]) {
      ++i;
      continue;
    }
    ULONG j = i;
    while (j < offset + pages && !v.shown[j]) ++j;
    UCHAR* at = v.memory + static_cast<std::size_t>(i) * kPage;
    const std::uint64_t* run = &seen[i - offset];
    const bool ok = v.user ? Phys().user().commit(v.pid, at, run, j - i, true) : Phys().map_into(v.memory, i, run, j - i);
    if (!ok) return false;
    std::copy(run, run + (j - i), v.shown.begin() + i);
    i = j;
  }
  return true;
}

// Takes the shown pages of [offset, offset + pages) out of the view.
void HidePages(AgpVirtual& v, ULONG offset, ULONG pages) {
  for (ULONG i = offset; i < offset + pages;) {
    if (!v.shown[i]) {
      ++i;
      continue;
    }
    ULONG j = i;
    while (j < offset + pages && v.shown[j]) ++j;
    UCHAR* at = v.memory + static_cast<std::size_t>(i) * kPage;
    if (v.user)
      Phys().user().decommit(v.pid, at, j - i);
    else
      Phys().unmap_from(v.memory, i, j - i);
    std::fill(v.shown.begin() + i, v.shown.begin() + j, 0);
    i = j;
  }
}

// After a commit or a free of pages [offset, offset + pages): every view that shows one of them shows
// what the page holds now (a page with nothing to show any more leaves the view).
void Reshow(AgpState& s, const AgpPhysical& p, ULONG offset, ULONG pages) {
  for (auto& v : s.virtuals) {
    if (v.physical != &p) continue;
    for (ULONG i = offset; i < offset + pages;) {
      if (!v.shown[i] || v.shown[i] == PageSeen(p, i)) {
        ++i;
        continue;
      }
      ULONG j = i;
      while (j < offset + pages && v.shown[j] && v.shown[j] != PageSeen(p, j)) ++j;
      HidePages(v, i, j - i);
      ShowPages(v, i, j - i);
      i = j;
    }
  }
}

void DropView(AgpVirtual& v) {
  if (v.user)
    Phys().user().free(v.pid, v.memory);
  else
    Phys().unmap(v.memory, static_cast<std::size_t>(v.pages) * kPage);
}

// Gives back the frames of committed pages [offset, offset + pages), out of every view first.
void Decommit(AgpState& s, AgpPhysical& p, ULONG offset, ULONG pages) {
  WriteEntries(s, p, offset, pages, false);
  // Given back in one call: the frames are cleared for their next owner a window at a time, not page by page.
  std::vector<std::uint64_t> frames;
  for (ULONG i = offset; i < offset + pages; ++i) {
    if (!p.frames[i]) continue;
    frames.push_back(p.frames[i]);
    p.frames[i] = 0;
  }
  Reshow(s, p, offset, pages);
  if (!frames.empty()) Phys().free_pages(frames.data(), frames.size());
}

void Reference(PVOID) {}
void Dereference(PVOID) {}

// Aperture address space only: the pages get frames when they are committed.
PHYSICAL_ADDRESS ReservePhysical(PVOID context, ULONG pages, VIDEO_PORT_CACHE_TYPE, PVOID* handle) {
  PHYSICAL_ADDRESS none{};
  if (handle) *handle = nullptr;
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpOptions& o = Options();
  if (!handle || pages == 0 || Fails(o.fail_reserve_physical)) return none;
  const ULONGLONG size = pages * kPage;
  ULONGLONG base;
  if (o.physical_base) {
    base = *o.physical_base;
  } else {
    if (!s.aperture.base || s.next + size > s.aperture.size) return none;
    base = s.aperture.base + s.next;
    s.next += size;
  }
  s.physical.push_back(AgpPhysical{base, pages, std::vector<std::uint64_t>(pages, 0)});
  *handle = &s.physical.back();
  PHYSICAL_ADDRESS r;
  r.QuadPart = static_cast<LONGLONG>(base);
  return r;
}

void ReleasePhysical(PVOID context, PVOID handle) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpPhysical* p = FindPhysical(s, handle);
  if (!p) return;
  // Views still open on the reservation go with it, then its committed frames.
  std::erase_if(s.virtuals, [&](AgpVirtual& v) {
    if (v.physical != p) return false;
    DropView(v);
    return true;
  });
  Decommit(s, *p, 0, p->pages);
  // The topmost reservation gives its part of the aperture back.
  if (!Options().physical_base && p->base + static_cast<ULONGLONG>(p->pages) * kPage == s.aperture.base + s.next)
    s.next -= static_cast<ULONGLONG>(p->pages) * kPage;
  s.physical.remove_if([&](const AgpPhysical& x) { return &x == handle; });
}

// Frames (below 4 GB, so a view can be made of them in any process) for the pages not committed yet;
// all of them or none.
BOOLEAN CommitPhysical(PVOID context, PVOID handle, ULONG pages, ULONG offset) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpPhysical* p = FindPhysical(s, handle);
  if (!p) return FALSE;
  if (!RangeOk(pages, offset, p->pages)) {
    ++s.refused;
    return FALSE;
  }
  if (Fails(Options().fail_commit_physical)) return FALSE;
  std::size_t missing = 0;
  for (ULONG i = offset; i < offset + pages; ++i) missing += p->frames[i] == 0;
  std::vector<std::uint64_t> frames = Phys().allocate_pages(missing, FrameUse::MdlPages, 0, k4G - 1);
  if (frames.size() != missing) {
    if (!frames.empty()) Phys().free_pages(frames.data(), frames.size());
    return FALSE;
  }
  std::size_t next = 0;
  for (ULONG i = offset; i < offset + pages; ++i)
    if (!p->frames[i]) p->frames[i] = frames[next++];
  WriteEntries(s, *p, offset, pages, true);
  Reshow(s, *p, offset, pages);
  return TRUE;
}

// Only pages that were committed: a range holding any other page is refused whole.
void FreePhysical(PVOID context, PVOID handle, ULONG pages, ULONG offset) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpPhysical* p = FindPhysical(s, handle);
  if (!p) return;
  bool ok = RangeOk(pages, offset, p->pages);
  for (ULONG i = offset; ok && i < offset + pages; ++i) ok = p->frames[i] != 0;
  if (!ok) {
    ++s.refused;
    return;
  }
  Decommit(s, *p, offset, pages);
}

// A view is an empty range (of the kernel, or of a process) that its commits fill with the aperture's pages.
PVOID ReserveVirtual(PVOID context, HANDLE process, PVOID physical, PVOID* handle) {
  if (handle) *handle = nullptr;
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpPhysical* p = FindPhysical(s, physical);
  if (!handle || !p || Fails(Options().fail_reserve_virtual)) return nullptr;
  const std::size_t bytes = static_cast<std::size_t>(p->pages) * kPage;
  AgpVirtual v;
  v.physical = p;
  v.pages = p->pages;
  v.shown.assign(p->pages, 0);
  if (process) {
    if (!ProcessOfHandle(process, &v.pid)) return nullptr;
    v.user = true;
    v.memory = static_cast<UCHAR*>(Phys().user().reserve(v.pid, bytes, Options().process_view_below));
  } else {
    v.memory = static_cast<UCHAR*>(Phys().reserve_kernel(p->pages, Caching::WriteCombined));
  }
  if (!v.memory) return nullptr;
  s.virtuals.push_back(v);
  *handle = &s.virtuals.back();
  return v.memory;
}

void ReleaseVirtual(PVOID context, PVOID handle) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpVirtual* v = FindVirtual(s, handle);
  if (!v) return;
  DropView(*v);
  s.virtuals.remove_if([&](const AgpVirtual& x) { return &x == handle; });
}

PVOID CommitVirtual(PVOID context, PVOID handle, ULONG pages, ULONG offset) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpVirtual* v = FindVirtual(s, handle);
  if (!v) return nullptr;
  if (!RangeOk(pages, offset, v->pages)) {
    ++s.refused;
    return nullptr;
  }
  if (Fails(Options().fail_commit_virtual)) return nullptr;
  // Pages not committed yet are viewed through the aperture (and show their frame once committed);
  // outside it nothing answers, and the range is refused.
  for (ULONG i = 0; i < pages; ++i)
    if (!PageSeen(*v->physical, offset + i)) {
      ++s.refused;
      return nullptr;
    }
  // Pages already in the view stay; the others are mapped now.
  if (!ShowPages(*v, offset, pages)) return nullptr;
  return v->memory + static_cast<std::size_t>(offset) * kPage;
}

void FreeVirtual(PVOID context, PVOID handle, ULONG pages, ULONG offset) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpVirtual* v = FindVirtual(s, handle);
  if (!v) return;
  if (!RangeOk(pages, offset, v->pages)) {
    ++s.refused;
    return;
  }
  HidePages(*v, offset, pages);
}

// The AGP capability registers: status (rates in bits 0-2, AGP 3.0 mode bit 3, sideband bit 9, request
// depth bits 24-31) and command (rate, enable, sideband, request depth).
constexpr ULONG kCapPointer = 0x34, kCommandAndStatus = 0x04, kStatusCapList = 0x10, kCapIdAgp = 0x02;
constexpr ULONG kAgpStatus = 4, kAgpCommand = 8;
constexpr ULONG kAgpRateBits = 0x7, kAgp3Mode = 0x8, kAgpEnable = 0x100, kAgpSideband = 0x200,
                kAgpDepth = 0xFF000000u;
// The AGP target: the host bridge, at bus 0, device 0, function 0.
constexpr PciLocation kAgpTarget{0, 0, 0};

struct AgpEnd {
  VideoMachine& machine;
  PciLocation at;
  ULONG cap = 0;  // offset of the AGP capability; 0: none
  ULONG read(ULONG offset) const {
    ULONG v = 0;
    return machine.read_config(at.bus, at.slot(), &v, offset, 4) == 4 ? v : 0;
  }
  void write(ULONG offset, ULONG v) const { machine.write_config(at.bus, at.slot(), &v, offset, 4); }
};

// Finds the function's AGP capability on its capability list (bounded, so a looping list ends).
ULONG FindAgpCapability(const AgpEnd& end) {
  if (!((end.read(kCommandAndStatus) >> 16) & kStatusCapList)) return 0;
  ULONG at = end.read(kCapPointer) & 0xFC;
  for (int hops = 0; at >= 0x40 && hops < 48; ++hops) {
    const ULONG header = end.read(at);
    if ((header & 0xFF) == kCapIdAgp) return at;
    at = (header >> 8) & 0xFC;
  }
  return 0;
}

// The rate code of the command and status registers for a rate of 1, 2, 4 or 8 (times the base clock):
// the rate's own bit in AGP 2.0 mode; 4x and 8x as bits 0 and 1 in AGP 3.0 mode. 0: no such rate there.
ULONG RateCode(ULONG rate, bool agp3) {
  if (agp3) return rate == 4 ? 1 : rate == 8 ? 2 : 0;
  return rate == 1 || rate == 2 || rate == 4 ? rate : 0;
}

// Sets the bus to `rate` as an AGP bus driver does: refused (nothing written) unless both ends have an AGP
// capability, signal in the same mode and both offer the rate; then AGP goes off at the master and at the
// target, both commands take the rate (sideband where both offer it, the target's request depth in the
// master's command) and AGP comes on at the target, then at the master.
BOOLEAN ProgramRate(VideoMachine& machine, const PciLocation& master_at, ULONG rate) {
  AgpEnd target{machine, kAgpTarget}, master{machine, master_at};
  target.cap = FindAgpCapability(target);
  master.cap = FindAgpCapability(master);
  if (!target.cap || !master.cap) return FALSE;
  const ULONG tstatus = target.read(target.cap + kAgpStatus), mstatus = master.read(master.cap + kAgpStatus);
  const bool agp3 = tstatus & kAgp3Mode;
  if (agp3 != static_cast<bool>(mstatus & kAgp3Mode)) return FALSE;
  const ULONG code = RateCode(rate, agp3);
  if (!code || !(code & tstatus & mstatus & kAgpRateBits)) return FALSE;
  const ULONG tcommand = target.read(target.cap + kAgpCommand), mcommand = master.read(master.cap + kAgpCommand);
  master.write(master.cap + kAgpCommand, mcommand & ~kAgpEnable);
  target.write(target.cap + kAgpCommand, tcommand & ~kAgpEnable);
  const ULONG sideband = tstatus & mstatus & kAgpSideband;
  const ULONG t = (tcommand & ~(kAgpRateBits | kAgpSideband | kAgpEnable)) | code | sideband;
  const ULONG m = (mcommand & ~(kAgpRateBits | kAgpSideband | kAgpEnable | kAgpDepth)) | code | sideband |
                  (tstatus & kAgpDepth);
  target.write(target.cap + kAgpCommand, t);
  master.write(master.cap + kAgpCommand, m);
  target.write(target.cap + kAgpCommand, t | kAgpEnable);
  master.write(master.cap + kAgpCommand, m | kAgpEnable);
  return TRUE;
}

BOOLEAN SetRate(PVOID context, ULONG rate) {
  const AgpMaster& who = *static_cast<AgpMaster*>(context);
  AgpState& s = *who.state;
  std::lock_guard lk(s.mu);
  s.rates.push_back(rate);
  const AgpOptions& o = Options();
  if (o.set_rate) return o.set_rate(rate);
  return ProgramRate(VideoPort::current().machine(), who.location, rate);
}

}  // namespace

void FillAgpInterface(VideoPort& port, const PciLocation& master, VIDEO_PORT_AGP_INTERFACE* agp, USHORT version) {
  AgpState& s = PortAccess::impl(port).agp;
  AgpMaster* context = nullptr;
  {
    std::lock_guard lk(s.mu);
    for (auto& m : s.masters)
      if (m.location == master) context = &m;
    if (!context) context = &s.masters.emplace_back(AgpMaster{&s, master});
  }
  const USHORT size = version == VIDEO_PORT_AGP_INTERFACE_VERSION_2 ? VIDEO_PORT_AGP_INTERFACE_SIZE_2
                                                                    : VIDEO_PORT_AGP_INTERFACE_SIZE_1;
  VIDEO_PORT_AGP_INTERFACE r{};
  r.Size = size;
  r.Version = version;
  r.Context = context;
  r.InterfaceReference = Reference;
  r.InterfaceDereference = Dereference;
  r.AgpReservePhysical = ReservePhysical;
  r.AgpReleasePhysical = ReleasePhysical;
  r.AgpCommitPhysical = CommitPhysical;
  r.AgpFreePhysical = FreePhysical;
  r.AgpReserveVirtual = ReserveVirtual;
  r.AgpReleaseVirtual = ReleaseVirtual;
  r.AgpCommitVirtual = CommitVirtual;
  r.AgpFreeVirtual = FreeVirtual;
  r.AgpAllocationLimit = port.options().agp.allocation_limit;
  if (version == VIDEO_PORT_AGP_INTERFACE_VERSION_2) r.AgpSetRate = SetRate;
  std::memcpy(agp, &r, size);
}

void ResetAgp(VideoPort& port) {
  AgpState& s = PortAccess::impl(port).agp;
  std::lock_guard lk(s.mu);
  for (auto& v : s.virtuals) DropView(v);
  s.virtuals.clear();
  for (auto& p : s.physical) Decommit(s, p, 0, p.pages);
  s.physical.clear();
  s.next = 0;
}

}  // namespace sim::nt::vp
