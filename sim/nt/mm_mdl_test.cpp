// MDLs and the mappings built on them, pages for MDLs, I/O space, contiguous memory and DMA common
// buffers: physical addresses are real lookups, limits hold, misuse stops the machine.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <optional>

#include "nt/bugcheck.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/pool.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "win/mm.h"

namespace {

using sim::nt::k4G;
using sim::nt::kPageSize;

// Exercises the MDL calls, and the contiguous, I/O space and DMA calls beside them, against a
// small simulated machine built afresh for each test. The tests compare frame numbers with the
// simulator's own lookups, write through one mapping and read through another, and check the
// ledgers for pool blocks, pages, mappings and locks afterwards. Misuse is expected to raise a bug
// check, which arrives as an exception, so a test can carry on with the same objects and then
// release them properly.
constexpr ULONG kTag = sim::nt::PoolTag("MdlT");
constexpr ULONG kMdlTag = sim::nt::PoolTag("Mdl ");

PHYSICAL_ADDRESS Pa(std::uint64_t v) {
  PHYSICAL_ADDRESS p;
  p.QuadPart = static_cast<LONGLONG>(v);
  return p;
}

class Mdl : public ::testing::Test {
 protected:
  // The RAM sizes matter to the tests: 48 MB below 4 GB cannot hold a 64 MB contiguous block, and
  // the 16 MB above 4 GB lets the page allocator be seen choosing high pages. The kernel is
  // declared first because the two members after it are initialised from it.
  sim::nt::Kernel k{[] {
    sim::nt::Config c;
    c.processors = 1;
    c.ram_below_4g = 48ull << 20;
    c.ram_above_4g = 16ull << 20;
    return c;
  }()};
  sim::nt::PhysicalMemory& phys = k.phys();
  std::uint32_t me = k.processes().current_pid();

  // Widened before the shift so that frames above 4 GB keep their high bits.
  std::uint64_t PfnAddress(PMDL mdl, ULONG i) { return std::uint64_t{MmGetMdlPfnArray(mdl)[i]} << 12; }

  // Runs f and expects it to stop with this code and first parameter. For code 0xC4 the first
  // parameter is the kind of misuse, so the kind is checked as well as the stop. The other
  // parameters are not compared.
  static void ExpectStop(ULONG code, ULONG_PTR p1, const std::function<void()>& f) {
    try {
      f();
      ADD_FAILURE() << "no bug check";
    } catch (const sim::nt::BugCheckError& e) {
      EXPECT_EQ(e.record.code, code);
      EXPECT_EQ(e.record.params[0], p1);
    }
  }
};

TEST_F(Mdl, NonPagedPoolRoundTripThroughAUserView) {
  auto* buf = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 4 * kPageSize, kTag));
  ASSERT_NE(buf, nullptr);
  std::uint8_t* start = buf + 100;
  // The buffer starts at offset 100, so its end is at 100 + 8192 + 50 = 8342, which is 150 bytes
  // into the third page.
  const ULONG length = 2 * kPageSize + 50;  // spans three pages
  PMDL mdl = IoAllocateMdl(start, length, FALSE, FALSE, nullptr);
  ASSERT_NE(mdl, nullptr);
  EXPECT_EQ(MmGetMdlVirtualAddress(mdl), start);
  EXPECT_EQ(MmGetMdlByteOffset(mdl), 100u);
  EXPECT_EQ(MmGetMdlByteCount(mdl), length);
  MmBuildMdlForNonPagedPool(mdl);
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(PfnAddress(mdl, i), *phys.physical_of(buf + i * kPageSize));
  // A list built over pool hands back the original pool address instead of a second mapping.
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), start);

  auto* view = static_cast<std::uint8_t*>(
      MmMapLockedPagesSpecifyCache(mdl, UserMode, MmWriteCombined, nullptr, FALSE, NormalPagePriority));
  ASSERT_NE(view, nullptr);
  // The view keeps the byte offset of the buffer although the pages are mapped whole.
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(view) % kPageSize, 100u);
  // Index kPageSize lies at offset 100 of the second page, so this also shows that the pages are
  // in the right order.
  start[kPageSize] = 0x3C;
  EXPECT_EQ(view[kPageSize], 0x3C);
  EXPECT_EQ(k.phys().user().where(view + kPageSize)->physical, *phys.physical_of(start + kPageSize));
  EXPECT_EQ(ProbeForWrite(view, length, 1), STATUS_SUCCESS);
  MmUnmapLockedPages(view, mdl);
  // Once unmapped, the view must fail even a one-byte probe.
  EXPECT_EQ(ProbeForRead(view, 1, 1), STATUS_ACCESS_VIOLATION);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(buf, kTag);
  // Zero blocks under any tag shows that the MDL went back to the pool as well as the buffer.
  EXPECT_EQ(k.pool().total_blocks(), 0u);
}

TEST_F(Mdl, LockedUserPagesMapIntoKernelSpaceUntilUnlocked) {
  auto* ubuf = static_cast<std::uint8_t*>(phys.user().allocate(me, 3 * kPageSize));
  ASSERT_NE(ubuf, nullptr);
  // Two pages of bytes from offset 10 end 10 bytes into a third page, so three frames are locked.
  PMDL mdl = IoAllocateMdl(ubuf + 10, 2 * kPageSize, FALSE, FALSE, nullptr);
  ASSERT_EQ(MmProbeAndLockPages(mdl, UserMode, IoWriteAccess), STATUS_SUCCESS);
  EXPECT_TRUE(mdl->MdlFlags & MDL_PAGES_LOCKED);
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(PfnAddress(mdl, i), phys.user().where(ubuf + i * kPageSize)->physical);
  auto* kva = static_cast<std::uint8_t*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  ASSERT_NE(kva, nullptr);
  EXPECT_TRUE(phys.in_kernel_space(kva));
  kva[kPageSize] = 0x61;
  // The kernel address already includes the offset of 10, so kva[kPageSize] and ubuf[10 +
  // kPageSize] are the same byte.
  EXPECT_EQ(ubuf[10 + kPageSize], 0x61);
  EXPECT_EQ(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), kva);  // mapped once
  // Counted while the mapping is still live, so the check after the unlock shows that exactly one
  // went away.
  std::size_t maps = phys.kernel_mappings();
  MmUnlockPages(mdl);  // takes the kernel mapping with it
  EXPECT_EQ(phys.kernel_mappings(), maps - 1);
  EXPECT_EQ(mdl->MdlFlags & (MDL_PAGES_LOCKED | MDL_MAPPED_TO_SYSTEM_VA), 0);
  IoFreeMdl(mdl);
}

TEST_F(Mdl, ProbeAndLockFailuresLockNothing) {
  auto* mine = static_cast<std::uint8_t*>(phys.user().allocate(me, kPageSize));
  // Allocated for another process id, so the address is managed user memory but does not belong to
  // the caller.
  auto* theirs = static_cast<std::uint8_t*>(phys.user().allocate(0x99, kPageSize));
  auto page = phys.allocate_pages(1, sim::nt::FrameUse::MdlPages);
  // The false argument makes the view read-only; the loop below expects a write lock on it to
  // fail, and a read lock is tried after the loop.
  auto* ro = static_cast<std::uint8_t*>(phys.user().map_pages(me, page.data(), 1, false, sim::nt::Caching::Cached));
  auto* faulty = static_cast<std::uint8_t*>(phys.user().allocate(me, kPageSize));
  // The fault sits at byte 50, inside the 100 bytes that the matching case locks but not at their
  // start.
  phys.user().inject_lock_fault(me, faulty + 50, 1);
  auto* pool = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
  // The guard page after the pool page.
  auto* hole = reinterpret_cast<std::uint8_t*>((reinterpret_cast<ULONG_PTR>(pool) | (kPageSize - 1)) + 1);
  ASSERT_FALSE(MmIsAddressValid(hole));
  struct Case {
    const char* what;
    void* va;
    ULONG len;
    KPROCESSOR_MODE mode;
    LOCK_OPERATION op;
  } cases[] = {
      {"another process's buffer", theirs, 16, UserMode, IoReadAccess},
      {"past the end of a buffer", mine + kPageSize - 8, 16, UserMode, IoReadAccess},
      {"an unmapped user address", reinterpret_cast<void*>(0x12340000), 16, UserMode, IoReadAccess},
      {"a read-only view for writing", ro, 16, UserMode, IoWriteAccess},
      {"an injected lock fault", faulty, 100, UserMode, IoReadAccess},
      {"kernel memory from user mode", pool, 16, UserMode, IoReadAccess},
      {"a hole in kernel space", hole, 16, KernelMode, IoReadAccess},
  };
  // Each case describes its buffer without trouble, since IoAllocateMdl does not look at the
  // memory. The lock is what has to fail, and it must leave the flag clear, or IoFreeMdl would
  // stop the machine.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PMDL mdl = IoAllocateMdl(c.va, c.len, FALSE, FALSE, nullptr);
    ASSERT_NE(mdl, nullptr);
    EXPECT_EQ(MmProbeAndLockPages(mdl, c.mode, c.op), STATUS_ACCESS_VIOLATION);
    EXPECT_EQ(mdl->MdlFlags & MDL_PAGES_LOCKED, 0);
    IoFreeMdl(mdl);
  }
  // The same read-only view locks for reading; kernel pool locks from kernel mode.
  for (auto [va, mode] : {std::pair<void*, KPROCESSOR_MODE>{ro, UserMode}, {pool, KernelMode}}) {
    PMDL mdl = IoAllocateMdl(va, 16, FALSE, FALSE, nullptr);
    EXPECT_EQ(MmProbeAndLockPages(mdl, mode, IoReadAccess), STATUS_SUCCESS);
    MmUnlockPages(mdl);
    IoFreeMdl(mdl);
  }
  ExFreePoolWithTag(pool, kTag);
  // Every list in the loops was freed, including those whose lock failed.
  EXPECT_EQ(k.pool().blocks(kMdlTag), 0u);
}

TEST_F(Mdl, UserPagesLockOnlyBelowDispatchLevelKernelPagesAtAnyLevel) {
  auto* ubuf = static_cast<std::uint8_t*>(phys.user().allocate(me, kPageSize));
  auto* pool = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 64, kTag));
  PMDL user = IoAllocateMdl(ubuf, 16, FALSE, FALSE, nullptr);
  PMDL kernel = IoAllocateMdl(pool, 16, FALSE, FALSE, nullptr);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(MmProbeAndLockPages(kernel, KernelMode, IoReadAccess), STATUS_SUCCESS);
  // The stop reports the buffer address as its first parameter. It comes before any page is
  // locked, so the same list can be locked again below once the level is lowered.
  ExpectStop(0xA, reinterpret_cast<ULONG_PTR>(ubuf), [&] { MmProbeAndLockPages(user, UserMode, IoWriteAccess); });
  KeLowerIrql(old);
  EXPECT_EQ(user->MdlFlags & MDL_PAGES_LOCKED, 0);
  EXPECT_EQ(MmProbeAndLockPages(user, UserMode, IoWriteAccess), STATUS_SUCCESS);
  for (PMDL m : {user, kernel}) {
    MmUnlockPages(m);
    IoFreeMdl(m);
  }
  ExFreePoolWithTag(pool, kTag);
}

TEST_F(Mdl, ADescriptorCoversBuffersUpToAbout64Megabytes) {
  auto* base = reinterpret_cast<PVOID>(ULONG_PTR{0x80000000});  // described only: never touched
  struct Case {
    ULONG length;
    // With 4-byte frame numbers, 63 MB needs 16128 entries, or 64512 bytes, which leaves room for
    // the header within 65535. At 64 MB the 16384 entries alone take 65536 bytes, one too many.
    bool described;
  } cases[] = {{16u << 20, true}, {48u << 20, true}, {63u << 20, true}, {64u << 20, false}, {~0u >> 1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    PMDL mdl = IoAllocateMdl(base, c.length, FALSE, FALSE, nullptr);
    EXPECT_EQ(mdl != nullptr, c.described);
    if (!mdl) continue;
    EXPECT_EQ(MmGetMdlByteCount(mdl), c.length);
    // Read as unsigned, as the larger lists do not fit a signed 16-bit field.
    EXPECT_EQ(static_cast<USHORT>(mdl->Size), MmSizeOfMdl(base, c.length));
    IoFreeMdl(mdl);
  }
}

TEST_F(Mdl, PageTablePagesLockThroughTheSelfMapAndShowInAUserView) {
  auto* ubuf = static_cast<std::uint8_t*>(phys.user().allocate(me, kPageSize));
  auto va = reinterpret_cast<ULONG_PTR>(ubuf);
  // Each page table covers 4 MB, so the top ten bits of the address pick the table. For 0x00812000
  // that is table 2, and the entry within it is 0x12.
  ULONG i = static_cast<ULONG>(va >> 22);
  ULONG pde = MmReadSelfMap(0xC0300000 + 4 * i);
  ASSERT_NE(pde, 0u);
  // The tables appear in order from 0xC0000000, one page each, so table i is at i * 4096.
  PMDL mdl = IoAllocateMdl(reinterpret_cast<PVOID>(ULONG_PTR{0xC0000000} + i * 4096), 4096, FALSE, FALSE, nullptr);
  ASSERT_EQ(MmProbeAndLockPages(mdl, KernelMode, IoReadAccess), STATUS_SUCCESS);
  // The directory entry's low 12 bits are flags, so they are masked off before the comparison with
  // the locked frame.
  EXPECT_EQ(PfnAddress(mdl, 0), pde & ~0xFFFull);
  auto* table = static_cast<ULONG*>(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority));
  ASSERT_NE(table, nullptr);
  // The same entry is reached two ways. For 0x00812000 the self-map address is 0xC0000000 + 4 *
  // 0x812 = 0xC0002048, which is entry 0x12 of the page at 0xC0002000.
  EXPECT_EQ(table[(va >> 12) & 0x3FF], MmReadSelfMap(0xC0000000 + 4 * static_cast<ULONG>(va >> 12)));
  EXPECT_EQ(table[(va >> 12) & 0x3FF] & ~0xFFFull, phys.user().where(ubuf)->physical);
  MmUnmapLockedPages(table, mdl);
  MmUnlockPages(mdl);
  IoFreeMdl(mdl);
}

TEST_F(Mdl, AllocatedPagesHonourTheirLimitsAndComeZeroed) {
  struct Case {
    std::uint64_t low, high;
    SIZE_T bytes;
    // The second case allows both halves of memory and still expects pages above 4 GB, because the
    // allocator is asked to try those first.
    bool some_above_4g;
  } cases[] = {
      {0, k4G - 1, 64 * kPageSize, false},
      {0, ~0ull >> 1, 64 * kPageSize, true},
      {k4G, ~0ull >> 1, 8 * kPageSize, true},
      {0, (16ull << 20) - 1, 5 * kPageSize + 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.high);
    PMDL mdl = MmAllocatePagesForMdl(Pa(c.low), Pa(c.high), Pa(0), c.bytes);
    ASSERT_NE(mdl, nullptr);
    // Rounds up to whole pages: the last case asks for 5 pages and 1 byte and gets 6.
    ULONG pages = static_cast<ULONG>((c.bytes + kPageSize - 1) / kPageSize);
    EXPECT_EQ(MmGetMdlByteCount(mdl), pages * kPageSize);
    bool above = false;
    for (ULONG i = 0; i < pages; ++i) {
      std::uint64_t pa = PfnAddress(mdl, i);
      EXPECT_GE(pa, c.low);
      // The last byte of each page has to respect the limit, not just its first.
      EXPECT_LE(pa + kPageSize - 1, c.high);
      above = above || pa >= k4G;
    }
    EXPECT_EQ(above, c.some_above_4g);
    // No lock is needed before mapping, since pages that came from the allocator already count as
    // valid frames.
    auto* kva = static_cast<std::uint8_t*>(
        MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmWriteCombined, nullptr, FALSE, NormalPagePriority));
    ASSERT_NE(kva, nullptr);
    for (ULONG i = 0; i < pages; ++i) EXPECT_EQ(kva[i * kPageSize + 77], 0);
    kva[5] = 1;  // dirty a page: the next owner must still see zeros
    MmUnmapLockedPages(kva, mdl);
    // The order matters: freeing the pages of a list that is still mapped stops the machine. The
    // MDL is a separate pool block and is freed after its pages.
    MmFreePagesFromMdl(mdl);
    ExFreePool(mdl);
  }
  EXPECT_EQ(phys.pages_in_use(sim::nt::FrameUse::MdlPages), 0u);
  // Short lists when the range runs out; null when there is nothing at all.
  PMDL some = MmAllocatePagesForMdl(Pa(k4G), Pa(k4G + 8 * kPageSize - 1), Pa(0), 20 * kPageSize);
  ASSERT_NE(some, nullptr);
  // The range is only 8 pages wide, so a request for 20 comes back shorter and the byte count
  // tells the caller how much it got.
  EXPECT_EQ(MmGetMdlByteCount(some), 8 * kPageSize);
  // This range lies far above the 48 MB of low RAM and below 4 GB, so there are no pages to give.
  EXPECT_EQ(MmAllocatePagesForMdl(Pa(0x70000000), Pa(0x7FFFFFFF), Pa(0), kPageSize), nullptr);
  EXPECT_EQ(MmAllocatePagesForMdl(Pa(0), Pa(k4G - 1), Pa(100), kPageSize), nullptr);  // skip not in pages
  // A user view of pages above 4 GB cannot be described by a 32-bit table entry.
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(some, UserMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
  MmFreePagesFromMdl(some);
  ExFreePool(some);
}

// Each buffer is checked page by page through its physical addresses, since a contiguous kernel
// address range alone would prove nothing.
TEST_F(Mdl, ContiguousMemoryIsContiguousAndBelowItsLimit) {
  struct Case {
    SIZE_T bytes;
    std::uint64_t low, high, boundary;
  } cases[] = {
      {5 * kPageSize, 0, k4G - 1, 0},
      {64 * kPageSize, 0, (16ull << 20) - 1, 0},
      {3 * kPageSize, 0, k4G - 1, 0x10000},
      {kPageSize, 0, ~0ull >> 1, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto* p = static_cast<std::uint8_t*>(
        MmAllocateContiguousMemorySpecifyCache(c.bytes, Pa(c.low), Pa(c.high), Pa(c.boundary), MmNonCached));
    ASSERT_NE(p, nullptr);
    std::uint64_t first = MmGetPhysicalAddress(p).QuadPart;
    for (SIZE_T off = 0; off < c.bytes; off += kPageSize)
      EXPECT_EQ(static_cast<std::uint64_t>(MmGetPhysicalAddress(p + off).QuadPart), first + off);
    EXPECT_LE(first + c.bytes - 1, c.high);
    if (c.boundary) {
      // The first and last bytes must fall in the same boundary-sized block, so three pages with a
      // boundary of 0x10000 may not straddle a 64 KB line.
      EXPECT_EQ(first / c.boundary, (first + c.bytes - 1) / c.boundary);
    }
    MmFreeContiguousMemory(p);
  }
  void* q = MmAllocateContiguousMemory(kPageSize, Pa(0xFFFFFF));
  ASSERT_NE(q, nullptr);
  EXPECT_LE(MmGetPhysicalAddress(q).QuadPart, 0xFFFFFF);
  EXPECT_EQ(MmAllocateContiguousMemory(0, Pa(k4G - 1)), nullptr);
  // Larger than all the RAM below 4 GB, so it fails however the free pages are arranged.
  EXPECT_EQ(MmAllocateContiguousMemory(64ull << 20, Pa(k4G - 1)), nullptr);
  // Freeing needs the exact base address; a pointer inside the buffer is refused, and the buffer
  // stays allocated for the proper free that follows.
  ExpectStop(0xC4, sim::nt::kMmBadContiguousFree, [&] { MmFreeContiguousMemory(static_cast<char*>(q) + 16); });
  MmFreeContiguousMemory(q);
  EXPECT_EQ(phys.contiguous_buffers(), 0u);
  EXPECT_EQ(phys.pages_in_use(sim::nt::FrameUse::Contiguous), 0u);
}

TEST_F(Mdl, IoSpaceMappingsAndTheirMisuse) {
  const std::uint64_t fb = phys.allocate_device_window(0x100000);
  auto dm = phys.add_device_memory(fb, 0x100000, 0x100000, "fb");
  ASSERT_NE(dm.host, nullptr);
  // The start is not page-aligned, and the returned pointer must carry the offset of 0x10.
  auto* p = static_cast<std::uint8_t*>(MmMapIoSpace(Pa(fb + 0x1010), 0x2000, MmWriteCombined));
  ASSERT_NE(p, nullptr);
  p[0] = 0x7E;
  // A write through the mapping shows up in the device's backing memory at the same offset, so no
  // copy is involved.
  EXPECT_EQ(dm.host[0x1010], 0x7E);
  EXPECT_EQ(static_cast<std::uint64_t>(MmGetPhysicalAddress(p + 4).QuadPart), fb + 0x1014);
  EXPECT_TRUE(MmIsAddressValid(p));
  EXPECT_EQ(MmMapIoSpace(Pa(0xF0000000), 0x1000, MmNonCached), nullptr);  // nothing there
  EXPECT_EQ(MmMapIoSpace(Pa(fb), 0, MmNonCached), nullptr);
  int on_stack = 0;
  // Stack memory is outside the simulated physical memory and has no translation, which is
  // reported as 0.
  EXPECT_EQ(MmGetPhysicalAddress(&on_stack).QuadPart, 0);

  void* block = ExAllocatePoolWithTag(NonPagedPool, 2 * kPageSize, kTag);
  // From offset 0x10, 0x2000 bytes touch three pages and 0x4000 touch five, so the size is wrong
  // even when counted in pages. The mapping must survive the stop, because it is unmapped
  // correctly below.
  ExpectStop(0xC4, sim::nt::kMmBadUnmap, [&] { MmUnmapIoSpace(p, 0x4000); });        // wrong size
  ExpectStop(0xC4, sim::nt::kMmBadUnmap, [&] { MmUnmapIoSpace(block, 2 * kPageSize); });  // not I/O space
  MmUnmapIoSpace(p, 0x2000);
  EXPECT_FALSE(MmIsAddressValid(p));
  ExFreePoolWithTag(block, kTag);
}

TEST_F(Mdl, CommonBuffersFollowTheAdapterAddressLimit) {
  // Builds a description that differs between cases only in the fields that decide how high the
  // adapter can address.
  auto desc = [](ULONG version, bool master, bool dma32, bool dma64, ULONG bus) {
    DEVICE_DESCRIPTION d{};
    d.Version = version;
    d.Master = master;
    d.Dma32BitAddresses = dma32;
    d.Dma64BitAddresses = dma64;
    d.InterfaceType = bus;
    d.MaximumLength = 0x10000;
    return d;
  };
  struct Case {
    const char* what;
    DEVICE_DESCRIPTION desc;
    // The highest physical address the adapter may be given: the end of 4 GB, the end of 16 MB for
    // ISA, or no limit.
    std::uint64_t limit;
  } cases[] = {
      {"32-bit master", desc(DEVICE_DESCRIPTION_VERSION, true, true, false, DMA_INTERFACE_PCI), k4G - 1},
      {"ISA", desc(DEVICE_DESCRIPTION_VERSION, false, false, false, DMA_INTERFACE_ISA), (16ull << 20) - 1},
      {"64-bit", desc(DEVICE_DESCRIPTION_VERSION2, true, false, true, DMA_INTERFACE_PCI), ~0ull},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    ULONG regs = 0;
    PDMA_ADAPTER a = IoGetDmaAdapter(nullptr, &c.desc, &regs);
    ASSERT_NE(a, nullptr);
    EXPECT_GT(regs, 0u);
    PHYSICAL_ADDRESS logical{};
    auto* va = static_cast<std::uint8_t*>(a->DmaOperations->AllocateCommonBuffer(a, 3 * kPageSize + 8, &logical, FALSE));
    ASSERT_NE(va, nullptr);
    std::uint64_t pa = logical.QuadPart;
    // The logical address is that of the first byte, so two pages further on the physical address
    // must have moved by exactly two pages.
    EXPECT_EQ(static_cast<std::uint64_t>(MmGetPhysicalAddress(va + 2 * kPageSize).QuadPart), pa + 2 * kPageSize);
    // A length of 3 pages and 8 bytes occupies 4 pages, and the whole of the last one must be
    // within reach.
    EXPECT_LE(pa + 4 * kPageSize - 1, c.limit);
    va[0] = 9;
    std::uint8_t back = 0;
    // Reading through physical memory shows that the address handed to the device leads to the
    // same byte the processor wrote.
    phys.read(pa, &back, 1);
    EXPECT_EQ(back, 9);
    ExpectStop(0xC4, sim::nt::kMmBadCommonBuffer, [&] {
      a->DmaOperations->FreeCommonBuffer(a, 3 * kPageSize, logical, va, FALSE);  // wrong length
    });
    // The adapter cannot be released while a common buffer is outstanding. The failed attempt
    // leaves it usable, so the buffer and then the adapter are released in the right order below.
    ExpectStop(0xC4, sim::nt::kMmBadCommonBuffer, [&] { a->DmaOperations->PutDmaAdapter(a); });  // buffer still out
    a->DmaOperations->FreeCommonBuffer(a, 3 * kPageSize + 8, logical, va, FALSE);
    a->DmaOperations->PutDmaAdapter(a);
  }
  DEVICE_DESCRIPTION bad = desc(7, true, true, false, DMA_INTERFACE_PCI);
  // An unknown description version and a null description both give no adapter rather than a stop.
  EXPECT_EQ(HalGetAdapter(&bad, nullptr), nullptr);
  EXPECT_EQ(HalGetAdapter(nullptr, nullptr), nullptr);
  DEVICE_DESCRIPTION pci = desc(DEVICE_DESCRIPTION_VERSION, true, false, false, DMA_INTERFACE_PCI);
  PADAPTER_OBJECT hal = HalGetAdapter(&pci, nullptr);
  PHYSICAL_ADDRESS logical{};
  void* buf = HalAllocateCommonBuffer(hal, kPageSize, &logical, TRUE);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(HalAllocateCommonBuffer(hal, 0, &logical, TRUE), nullptr);
  HalFreeCommonBuffer(hal, kPageSize, logical, buf, TRUE);
  EXPECT_EQ(phys.contiguous_buffers(), 0u);
}

TEST_F(Mdl, MdlMisuseStopsTheMachine) {
  void* block = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
  PMDL mdl = IoAllocateMdl(block, 64, FALSE, FALSE, nullptr);
  // The list has been allocated but describes no frames yet, so each call that relies on locked,
  // allocated or known pages must refuse it.
  ExpectStop(0xC4, sim::nt::kMmBadMdl, [&] { MmUnlockPages(mdl); });  // never locked
  ExpectStop(0xC4, sim::nt::kMmBadMdl, [&] { MmFreePagesFromMdl(mdl); });
  ExpectStop(0xC4, sim::nt::kMmBadMdl, [&] {  // kernel mapping of pages nobody described
    MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
  });
  // The same mistake from the user-mode path returns null instead of stopping.
  EXPECT_EQ(MmMapLockedPagesSpecifyCache(mdl, UserMode, MmCached, nullptr, FALSE, NormalPagePriority), nullptr);
  // A list already locked (and mapped) is not rebuilt over: its lock and mapping would be lost.
  ASSERT_EQ(MmProbeAndLockPages(mdl, KernelMode, IoReadAccess), STATUS_SUCCESS);
  void* mapped = MmMapLockedPagesSpecifyCache(mdl, KernelMode, MmCached, nullptr, FALSE, NormalPagePriority);
  ASSERT_NE(mapped, nullptr);
  ExpectStop(0xC4, sim::nt::kMmBadMdl, [&] { MmBuildMdlForNonPagedPool(mdl); });
  EXPECT_EQ(mdl->MappedSystemVa, mapped);
  // The refused rebuild must leave no trace: the mapping address and the flags are as they were.
  EXPECT_FALSE(mdl->MdlFlags & MDL_SOURCE_IS_NONPAGED_POOL);
  MmUnlockPages(mdl);
  // The unlock also removed the kernel mapping, and the pool page's lock count is back to zero.
  EXPECT_EQ(phys.page_locks(*phys.physical_of(block)), 0u);
  int on_stack = 0;
  PMDL wild = IoAllocateMdl(&on_stack, 4, FALSE, FALSE, nullptr);
  // The reported address is the start of the page, because the list is walked page by page from
  // its rounded-down base.
  ExpectStop(0x50, reinterpret_cast<ULONG_PTR>(&on_stack) & ~ULONG_PTR{4095}, [&] { MmBuildMdlForNonPagedPool(wild); });
  EXPECT_EQ(IoAllocateMdl(block, 0, FALSE, FALSE, nullptr), nullptr);
  EXPECT_EQ(IoAllocateMdl(block, 0x7FFFFFFF, FALSE, FALSE, nullptr), nullptr);
  IoFreeMdl(wild);
  IoFreeMdl(mdl);
  ExFreePoolWithTag(block, kTag);
  EXPECT_EQ(k.pool().total_blocks(), 0u);
}

// Every lock of a page counts until its own unlock; a locked list cannot be freed; a process that ends
// with its pages still locked is counted.
TEST_F(Mdl, PageLocksAreCountedPerPage) {
  const auto pid = k.processes().create("LOCKER.EXE", 0);
  // Makes the new process current while it exists, so that the locks below are charged to it. It
  // is optional so that the test can leave the process early.
  std::optional<sim::nt::ProcessScope> in(std::in_place, pid);
  auto* ubuf = static_cast<std::uint8_t*>(phys.user().allocate(pid, 2 * kPageSize));
  ASSERT_NE(ubuf, nullptr);
  const std::uint64_t pa0 = phys.user().where(ubuf)->physical, pa1 = phys.user().where(ubuf + kPageSize)->physical;
  PMDL a = IoAllocateMdl(ubuf, 2 * kPageSize, FALSE, FALSE, nullptr);
  // This list overlaps the second page of the first list, which is what gives that page two locks.
  PMDL b = IoAllocateMdl(ubuf + kPageSize, 16, FALSE, FALSE, nullptr);
  ASSERT_EQ(MmProbeAndLockPages(a, UserMode, IoWriteAccess), STATUS_SUCCESS);
  ASSERT_EQ(MmProbeAndLockPages(b, UserMode, IoReadAccess), STATUS_SUCCESS);
  EXPECT_EQ(phys.page_locks(pa0), 1u);
  EXPECT_EQ(phys.page_locks(pa1), 2u);
  // Locks are counted, not distinct pages: two from the first list and one from the second make 3,
  // although only two pages are involved.
  EXPECT_EQ(phys.locked_pages(), 3u);
  EXPECT_EQ(phys.locked_pages_of(pid), 3u);
  // The stop comes before the block is returned to the pool, so the list can still be unlocked and
  // freed.
  ExpectStop(0xC4, sim::nt::kMmFreeLockedMdl, [&] { IoFreeMdl(a); });
  MmUnlockPages(a);
  EXPECT_EQ(phys.page_locks(pa0), 0u);
  EXPECT_EQ(phys.page_locks(pa1), 1u);
  IoFreeMdl(a);

  // The kernel's own pages are counted too, charged to no process.
  void* block = ExAllocatePoolWithTag(NonPagedPool, 64, kTag);
  PMDL kmdl = IoAllocateMdl(block, 64, FALSE, FALSE, nullptr);
  ASSERT_EQ(MmProbeAndLockPages(kmdl, KernelMode, IoReadAccess), STATUS_SUCCESS);
  EXPECT_EQ(phys.page_locks(*phys.physical_of(block)), 1u);
  // Still 1, from the second user list: the kernel page's lock is not charged to the process that
  // happens to be current.
  EXPECT_EQ(phys.locked_pages_of(pid), 1u);
  MmUnlockPages(kmdl);
  IoFreeMdl(kmdl);
  ExFreePoolWithTag(block, kTag);

  EXPECT_EQ(phys.processes_ended_with_locked_pages(), 0u);
  // Leaves the process before ending it; the second list is deliberately still locked at this
  // point.
  in.reset();
  EXPECT_TRUE(k.processes().end(pid));
  EXPECT_EQ(phys.processes_ended_with_locked_pages(), 1u);
  // The process is gone, but its id was stored in the list when the pages were locked, so the last
  // lock can still be taken off.
  MmUnlockPages(b);
  EXPECT_EQ(phys.locked_pages(), 0u);
  IoFreeMdl(b);
}

}  // namespace
