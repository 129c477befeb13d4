// DMA adapters and their common buffers: physically contiguous memory below the adapter's address
// limit, mapped into kernel space, tracked per adapter so a mismatched free stops the machine.
#include <map>
#include <memory>
#include <mutex>

#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/physmem_internal.h"
#include "win/ke.h"
#include "win/mm.h"

using sim::nt::Kernel;
namespace nt = sim::nt;

namespace sim::nt {

// Hands out DMA adapters and the contiguous buffers that belong to them, all recorded in one
// DmaState kept with the kernel's physical memory. Drivers get a pointer to the public part of an
// Adapter, and that pointer is the key to its record. They reach the same functions through the
// g_operations table or the Hal calls. Buffers must be freed with the values they were handed out
// with, and before their adapter is put; otherwise Misuse stops the machine. The mutex guards the
// maps and is released before Misuse and while memory is being allocated.
struct DmaState {
  struct Buffer {
    std::uint64_t pa;
    ULONG length;
  };
  struct Adapter {
    DMA_ADAPTER pub;  // first: drivers hold a pointer to it
    std::uint64_t limit;
    std::map<void*, Buffer> buffers;
  };
  std::mutex mu;
  // The unique_ptr keeps each Adapter at a fixed address, which matters because the key points
  // into it.
  std::map<DMA_ADAPTER*, std::unique_ptr<Adapter>> adapters;
};

}  // namespace sim::nt

namespace {

constexpr std::uint64_t k16M = 16ull << 20;
constexpr ULONG kMaxMapRegisters = 256;

void PutDmaAdapter(PDMA_ADAPTER adapter);
PVOID AllocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN cached);
void FreeCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN cached);

DMA_OPERATIONS g_operations = {sizeof(DMA_OPERATIONS), PutDmaAdapter, AllocateCommonBuffer, FreeCommonBuffer};

// Created on first use under the physical memory's own lock, so two first callers cannot make two.
// The reference stays valid after the unlock because m.dma keeps the object.
nt::DmaState& State() {
  auto& m = Kernel::current().phys().impl();
  std::unique_lock lk(m.mu);
  if (!m.dma) m.dma = std::make_shared<nt::DmaState>();
  return *m.dma;
}

// Detail is 0 for an unknown adapter, the number of buffers left for an early put, or the length
// given to a mismatched free.
[[noreturn]] void Misuse(const void* adapter, const void* va, ULONG_PTR detail) {
  KeBugCheckEx(0xC4, nt::kMmBadCommonBuffer, reinterpret_cast<ULONG_PTR>(adapter), reinterpret_cast<ULONG_PTR>(va),
               detail);
}

PDMA_ADAPTER NewAdapter(PDEVICE_DESCRIPTION desc, PULONG map_registers) {
  if (!desc || desc->Version > DEVICE_DESCRIPTION_VERSION2) return nullptr;
  auto a = std::make_unique<nt::DmaState::Adapter>();
  // The widest capability wins when several are set. A PCI device gets the 4 GB limit even without
  // the 32-bit flag. Limits are the highest usable address, hence the -1.
  if (desc->Dma64BitAddresses)
    a->limit = ~0ull;
  else if (desc->Dma32BitAddresses || desc->InterfaceType == DMA_INTERFACE_PCI)
    a->limit = nt::k4G - 1;
  else
    a->limit = k16M - 1;
  a->pub.Version = 1;
  a->pub.Size = sizeof(DMA_ADAPTER);
  a->pub.DmaOperations = &g_operations;
  if (map_registers) {
    // One page more than the length fills, since an unaligned transfer can touch one extra: with
    // 4096-byte pages 65536 gives 17, and 1 MB gives 257, cut to 256.
    ULONG want = desc->MaximumLength / PAGE_SIZE + 1;
    *map_registers = want < kMaxMapRegisters ? want : kMaxMapRegisters;
  }
  auto& s = State();
  std::lock_guard lk(s.mu);
  // Taken before the move, which empties a but leaves the Adapter where it is.
  PDMA_ADAPTER pub = &a->pub;
  s.adapters[pub] = std::move(a);
  return pub;
}

void PutDmaAdapter(PDMA_ADAPTER adapter) {
  auto& s = State();
  std::unique_lock lk(s.mu);
  auto it = s.adapters.find(adapter);
  if (it == s.adapters.end()) {
    lk.unlock();
    Misuse(adapter, nullptr, 0);
  }
  if (!it->second->buffers.empty()) {
    // Read while the lock is held, as the map may change once it is released.
    std::size_t left = it->second->buffers.size();
    lk.unlock();
    Misuse(adapter, nullptr, left);  // common buffers still out
  }
  s.adapters.erase(it);
}

PVOID AllocateCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN cached) {
  auto& s = State();
  std::uint64_t limit;
  {
    // Only the limit is copied out, so the lock is not held during the allocation. An unknown
    // adapter stops the machine even when the length is 0.
    std::unique_lock lk(s.mu);
    auto it = s.adapters.find(adapter);
    if (it == s.adapters.end()) {
      lk.unlock();
      Misuse(adapter, nullptr, 0);
    }
    limit = it->second->limit;
  }
  if (length == 0 || !logical) return nullptr;
  auto buf = Kernel::current().phys().allocate_contiguous_mapped(length, 0, limit, 0,
                                                                 cached ? nt::Caching::Cached : nt::Caching::NonCached);
  if (!buf.kva) return nullptr;
  std::lock_guard lk(s.mu);
  // Looked up again because the lock was dropped and the earlier iterator may be dead.
  auto it = s.adapters.find(adapter);
  if (it == s.adapters.end()) {  // put while we allocated: give the buffer back
    Kernel::current().phys().free_contiguous_mapped(buf.kva);
    return nullptr;
  }
  it->second->buffers[buf.kva] = {buf.physical, length};
  logical->QuadPart = static_cast<LONGLONG>(buf.physical);
  return buf.kva;
}

void FreeCommonBuffer(PDMA_ADAPTER adapter, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN) {
  auto& s = State();
  {
    std::unique_lock lk(s.mu);
    auto it = s.adapters.find(adapter);
    if (it == s.adapters.end()) {
      lk.unlock();
      Misuse(adapter, va, 0);
    }
    auto b = it->second->buffers.find(va);
    // Address, length and physical address must all match: a buffer allocated with 8192 and freed
    // with 4096 stops the machine. The cached flag is not compared.
    if (b == it->second->buffers.end() || b->second.length != length ||
        b->second.pa != static_cast<std::uint64_t>(logical.QuadPart)) {
      lk.unlock();
      Misuse(adapter, va, length);
    }
    // Erased before the memory is released. In the other order another thread could be given the
    // same address and record it, and this erase would then remove its entry.
    it->second->buffers.erase(b);
  }
  Kernel::current().phys().free_contiguous_mapped(va);
}

}  // namespace

extern "C" {

PDMA_ADAPTER IoGetDmaAdapter(PDEVICE_OBJECT, PDEVICE_DESCRIPTION desc, PULONG map_registers) {
  return NewAdapter(desc, map_registers);
}

PADAPTER_OBJECT HalGetAdapter(PDEVICE_DESCRIPTION desc, PULONG map_registers) { return NewAdapter(desc, map_registers); }

PVOID HalAllocateCommonBuffer(PADAPTER_OBJECT adapter, ULONG length, PPHYSICAL_ADDRESS logical, BOOLEAN cached) {
  return AllocateCommonBuffer(adapter, length, logical, cached);
}

void HalFreeCommonBuffer(PADAPTER_OBJECT adapter, ULONG length, PHYSICAL_ADDRESS logical, PVOID va, BOOLEAN cached) {
  FreeCommonBuffer(adapter, length, logical, va, cached);
}

}  // extern "C"
