// The AGP services the port hands out for VideoPortQueryServices: reservations of aperture pages, their
// commits, kernel views of them, and the rate. Bases, failures and the rate's answer are set through the
// port's options.
#include <algorithm>
#include <cstdlib>

#include "nt/kernel.h"
#include "nt/videoport/vp_internal.h"

namespace sim::nt::vp {

namespace {

constexpr ULONGLONG kPage = 4096;

AgpState& State(PVOID context) { return *static_cast<AgpState*>(context); }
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

void Reference(PVOID) {}
void Dereference(PVOID) {}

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
  s.physical.push_back(AgpPhysical{base, pages, std::vector<bool>(pages, false)});
  *handle = &s.physical.back();
  PHYSICAL_ADDRESS r;
  r.QuadPart = static_cast<LONGLONG>(base);
  return r;
}

void ReleasePhysical(PVOID context, PVOID handle) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  s.physical.remove_if([&](const AgpPhysical& p) { return &p == handle; });
}

BOOLEAN CommitPhysical(PVOID context, PVOID handle, ULONG pages, ULONG offset) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpPhysical* p = FindPhysical(s, handle);
  if (!p || !RangeOk(pages, offset, p->pages) || Fails(Options().fail_commit_physical)) return FALSE;
  std::fill_n(p->committed.begin() + offset, pages, true);
  return TRUE;
}

void FreePhysical(PVOID context, PVOID handle, ULONG pages, ULONG offset) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpPhysical* p = FindPhysical(s, handle);
  if (p && RangeOk(pages, offset, p->pages)) std::fill_n(p->committed.begin() + offset, pages, false);
}

PVOID ReserveVirtual(PVOID context, HANDLE process, PVOID physical, PVOID* handle) {
  if (handle) *handle = nullptr;
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpPhysical* p = FindPhysical(s, physical);
  // Views for user processes are not offered: the miniport then maps kernel memory instead.
  if (!handle || !p || process || Fails(Options().fail_reserve_virtual)) return nullptr;
  auto* memory = static_cast<UCHAR*>(std::aligned_alloc(kPage, p->pages * kPage));
  if (!memory) return nullptr;
  std::fill_n(memory, p->pages * kPage, 0);
  s.virtuals.push_back(AgpVirtual{p, memory, p->pages});
  *handle = &s.virtuals.back();
  return memory;
}

void ReleaseVirtual(PVOID context, PVOID handle) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpVirtual* v = FindVirtual(s, handle);
  if (!v) return;
  std::free(v->memory);
  s.virtuals.remove_if([&](const AgpVirtual& x) { return &x == handle; });
}

PVOID CommitVirtual(PVOID context, PVOID handle, ULONG pages, ULONG offset) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  AgpVirtual* v = FindVirtual(s, handle);
  if (!v || !RangeOk(pages, offset, v->pages) || Fails(Options().fail_commit_virtual)) return nullptr;
  // Only pages committed in the aperture can be viewed.
  for (ULONG i = 0; i < pages; ++i)
    if (!v->physical->committed[offset + i]) return nullptr;
  return v->memory + offset * kPage;
}

void FreeVirtual(PVOID, PVOID, ULONG, ULONG) {}

BOOLEAN SetRate(PVOID context, ULONG rate) {
  AgpState& s = State(context);
  std::lock_guard lk(s.mu);
  s.rates.push_back(rate);
  const AgpOptions& o = Options();
  if (o.set_rate) return o.set_rate(rate);
  return rate == 1 || rate == 2 || rate == 4 || rate == 8;
}

}  // namespace

void FillAgpInterface(VideoPort& port, VIDEO_PORT_AGP_INTERFACE* agp, USHORT version) {
  AgpState& s = PortAccess::impl(port).agp;
  const USHORT size = version == VIDEO_PORT_AGP_INTERFACE_VERSION_2 ? VIDEO_PORT_AGP_INTERFACE_SIZE_2
                                                                    : VIDEO_PORT_AGP_INTERFACE_SIZE_1;
  VIDEO_PORT_AGP_INTERFACE r{};
  r.Size = size;
  r.Version = version;
  r.Context = &s;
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
  for (auto& v : s.virtuals) std::free(v.memory);
  s.virtuals.clear();
  s.physical.clear();
  s.next = 0;
}

}  // namespace sim::nt::vp
