// User address spaces: placement, probes, the simulated page table and its self-map, remapping, and
// release of everything a process held.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>

#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/pool.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "win/mm.h"

namespace {

using sim::nt::kPageSize;
using sim::nt::kPteP;
using sim::nt::kPteRW;
using sim::nt::kPteU;

// A second process id that is passed straight to UserSpaces without creating a process; its space
// is built on first use.
constexpr std::uint32_t kOther = 0x88;

// Each test gets a fresh Kernel, so the page counts checked below start over every time. k has to
// be declared first, because the members after it are initialized from it.
class User : public ::testing::Test {
 protected:
  sim::nt::Kernel k{[] {
    sim::nt::Config c;
    c.processors = 1;
    // 32 MB of RAM ends at 0x02000000, so a frame address such as 0x70000000 has no RAM behind it.
    // A later test relies on that.
    c.ram_below_4g = 32ull << 20;
    return c;
  }()};
  sim::nt::PhysicalMemory& phys = k.phys();
  sim::nt::UserSpaces& user = phys.user();
  std::uint32_t me = k.processes().current_pid();

  // Address 0x7FC00000 is in slot 0x1FF, so its directory entry is read at 0xC03007FC. No pid is
  // passed: the read goes through the current process's table.
  static ULONG Pde(const void* va) { return MmReadSelfMap(0xC0300000 + 4 * (reinterpret_cast<ULONG_PTR>(va) >> 22)); }
  // One 4-byte entry per page: address 0x20000 is page 0x20, read at 0xC0000080.
  static ULONG Pte(const void* va) { return MmReadSelfMap(0xC0000000 + 4 * (reinterpret_cast<ULONG_PTR>(va) >> 12)); }
};

TEST_F(User, AllocationsAreZeroedPrivateAndPlaceableBelowALimit) {
  // The extra byte rounds the size up to 6 pages, which is why the checks below cover 6.
  auto* low = static_cast<std::uint8_t*>(user.allocate(me, 5 * kPageSize + 1, 0x70000000));
  ASSERT_NE(low, nullptr);
  auto a = reinterpret_cast<std::uintptr_t>(low);
  EXPECT_GE(a, sim::nt::kUserBase);
  EXPECT_LE(a + 6 * kPageSize, 0x70000000u);
  for (std::size_t i = 0; i < 6 * kPageSize; ++i) ASSERT_EQ(low[i], 0);
  auto* other = static_cast<std::uint8_t*>(user.allocate(kOther, kPageSize));
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, low);
  auto w = user.where(other + 10);
  ASSERT_TRUE(w);
  EXPECT_EQ(w->pid, kOther);
  EXPECT_EQ(w->kind, sim::nt::UserSpaces::Kind::Allocation);
  EXPECT_EQ(w->base, reinterpret_cast<std::uintptr_t>(other));
  // Offset 10 in the page must carry over to the physical address.
  EXPECT_EQ(w->physical % kPageSize, 10u);
  EXPECT_EQ(phys.physical_of(other + 10), w->physical);

  EXPECT_EQ(user.allocate(me, 0), nullptr);
  // 3 GB is more than the whole user range, so the page count is refused before any frame is
  // taken.
  EXPECT_EQ(user.allocate(me, std::size_t{3} << 30), nullptr);
  // The page itself would end exactly at the limit 0x11000, but its guard page would not fit.
  EXPECT_EQ(user.allocate(me, kPageSize, sim::nt::kUserBase + kPageSize), nullptr);  // no room below that
  EXPECT_FALSE(user.free(kOther, low));  // not its range
  EXPECT_FALSE(user.free(me, low + kPageSize));  // not in a range's first page
  EXPECT_TRUE(user.free(me, low));
  EXPECT_FALSE(user.where(low));
}

TEST_F(User, ProbesCheckOwnershipAccessAndInjectedFaults) {
  auto* mine = static_cast<std::uint8_t*>(user.allocate(me, 2 * kPageSize));
  auto* theirs = static_cast<std::uint8_t*>(user.allocate(kOther, kPageSize));
  // The read-only view uses a frame taken for another purpose, as a view needs only an existing
  // page and doesn't own it.
  auto page = phys.allocate_pages(1, sim::nt::FrameUse::Pool);
  auto* ro = static_cast<std::uint8_t*>(user.map_pages(me, page.data(), 1, false, sim::nt::Caching::Cached));
  // Freed right away to leave an address that is in the user range but has no owner. Nothing is
  // allocated after it that could take its place.
  auto* gone = static_cast<std::uint8_t*>(user.allocate(me, kPageSize));
  ASSERT_TRUE(mine && theirs && ro && gone);
  user.free(me, gone);
  // Covers just byte 100 of the second page, so a probe of 100 bytes from the start of that page
  // passes and one of 200 fails.
  user.inject_probe_fault(me, mine + kPageSize + 100, 1);
  int on_stack = 0;
  // The alignment rows test ProbeForRead itself, as UserSpaces::probe takes no alignment.
  struct Case {
    const char* what;
    const volatile void* p;
    SIZE_T n;
    ULONG align;
    bool write;
    NTSTATUS want;
  } cases[] = {
      {"own, read", mine, kPageSize, 4, false, STATUS_SUCCESS},
      {"own, write", mine + 8, 64, 8, true, STATUS_SUCCESS},
      {"read-only view, read", ro, 16, 1, false, STATUS_SUCCESS},
      {"read-only view, write", ro, 16, 1, true, STATUS_ACCESS_VIOLATION},
      {"another process", theirs, 4, 4, false, STATUS_ACCESS_VIOLATION},
      {"freed range", gone, 4, 4, false, STATUS_ACCESS_VIOLATION},
      {"runs past the end", mine + 2 * kPageSize - 4, 8, 4, false, STATUS_ACCESS_VIOLATION},
      {"injected fault", mine + kPageSize, 200, 4, false, STATUS_ACCESS_VIOLATION},
      {"before the fault", mine + kPageSize, 100, 4, false, STATUS_SUCCESS},
      {"kernel memory", &on_stack, 4, 4, false, STATUS_ACCESS_VIOLATION},
      {"misaligned", mine + 2, 4, 4, false, STATUS_DATATYPE_MISALIGNMENT},
      {"length 0 checks nothing", nullptr, 0, 4, true, STATUS_SUCCESS},
      {"bad alignment value", mine, 4, 3, false, STATUS_INVALID_PARAMETER},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NTSTATUS s = c.write ? ProbeForWrite(const_cast<volatile void*>(c.p), c.n, c.align) : ProbeForRead(c.p, c.n, c.align);
    EXPECT_EQ(s, c.want);
  }
  user.clear_faults();
  // The same probe that failed above now passes, so the failure came from the injected fault and
  // not from the page.
  EXPECT_EQ(ProbeForRead(mine + kPageSize, 200, 4), STATUS_SUCCESS);
}

TEST_F(User, PageTableInSimulatedMemoryMatchesTheMappings) {
  auto* a = static_cast<std::uint8_t*>(user.allocate(me, 3 * kPageSize));
  ASSERT_NE(a, nullptr);
  const std::uint64_t pd = phys.page_directory_of(me);
  // The self-map entry carries P and RW but not U, unlike the entries for user tables.
  EXPECT_EQ(MmReadSelfMap(0xC0300000 + 4 * 0x300), (pd & ~0xFFFull) | kPteP | kPteRW);  // maps itself
  ULONG pde = Pde(a);
  EXPECT_EQ(pde & 7, kPteP | kPteRW | kPteU);
  std::uint32_t stored = 0;
  auto va = reinterpret_cast<std::uintptr_t>(a);
  // Reads the entry by its physical address, so the self-map is checked against a path that
  // doesn't use it.
  ASSERT_TRUE(phys.read(pd + 4 * (va >> 22), &stored, 4));
  EXPECT_EQ(stored, pde);
  for (int i = 0; i < 3; ++i) {
    const std::uint8_t* p = a + i * kPageSize;
    ULONG pte = Pte(p);
    EXPECT_EQ(pte, static_cast<ULONG>(user.where(p)->physical) | kPteP | kPteRW | kPteU);
    // Uses the directory entry of the first page for all three, which holds as long as the range
    // stays within one 4 MB slot.
    ASSERT_TRUE(phys.read((pde & ~0xFFFull) + 4 * (((va >> 12) + i) & 0x3FF), &stored, 4));
    EXPECT_EQ(stored, pte);
  }
  EXPECT_EQ(MmReadSelfMap(0xC0000000 + 4 * (0x7FFE0000 >> 12)), 0u);  // nothing mapped there
  EXPECT_EQ(MmReadSelfMap(0xC0000001), 0u);                          // not an entry
  user.free(me, a);
  // The table itself stays after the free, but the entry is cleared and reads as 0.
  EXPECT_EQ(Pte(a), 0u);
  // Another process has a directory of its own.
  EXPECT_NE(phys.page_directory_of(kOther), pd);
}

TEST_F(User, TableEntryWritesRemapAndProtect) {
  auto* a = static_cast<std::uint8_t*>(user.allocate(me, kPageSize));
  auto* b = static_cast<std::uint8_t*>(user.allocate(me, kPageSize));
  ASSERT_TRUE(a && b);
  // Self-map address of the entry that describes a; writing there changes what a shows.
  const ULONG pte_addr = 0xC0000000 + 4 * static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a) >> 12);
  const ULONG b_pte = Pte(b);
  // The frame a had before is no longer mapped but still belongs to a's range. The count at the
  // end of the test checks that it is given back.
  MmWriteSelfMap(pte_addr, b_pte);
  b[5] = 0x42;
  EXPECT_EQ(a[5], 0x42);  // a now shows b's page
  EXPECT_EQ(user.where(a)->physical, user.where(b)->physical);
  // Same frame without RW, so only the protection changes and the contents stay readable.
  MmWriteSelfMap(pte_addr, b_pte & ~kPteRW);
  EXPECT_EQ(ProbeForWrite(a, 1, 1), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(ProbeForRead(a, 1, 1), STATUS_SUCCESS);
  EXPECT_EQ(a[5], 0x42);

  // Refused: the user bit on a directory entry is fine, a different table is not; entries of
  // pages nobody mapped; large pages; frames with nothing behind them.
  const ULONG pde_addr = 0xC0300000 + 4 * static_cast<ULONG>(reinterpret_cast<ULONG_PTR>(a) >> 22);
  const ULONG pde = MmReadSelfMap(pde_addr);
  MmWriteSelfMap(pde_addr, pde & ~kPteU);
  EXPECT_EQ(MmReadSelfMap(pde_addr), pde & ~kPteU);
  // Adding 0x1000 changes the frame bits, which would point the slot at another table.
  MmWriteSelfMap(pde_addr, pde + 0x1000);
  MmWriteSelfMap(pte_addr, b_pte | 0x80);
  MmWriteSelfMap(pte_addr, 0x70000000 | kPteP);
  MmWriteSelfMap(0xC0000000 + 4 * (0x7FFE0000 >> 12), b_pte);
  // Checked after all the refused writes, so if any of them had taken effect it would show here.
  EXPECT_EQ(MmReadSelfMap(pde_addr), pde & ~kPteU);
  EXPECT_EQ(Pte(a), b_pte & ~kPteRW);
  EXPECT_EQ(MmReadSelfMap(0xC0000000 + 4 * (0x7FFE0000 >> 12)), 0u);

  // Not present: the page faults until it is present again.
  MmWriteSelfMap(pte_addr, 0);
  EXPECT_EQ(ProbeForRead(a, 1, 1), STATUS_ACCESS_VIOLATION);
  EXPECT_FALSE(MmIsAddressValid(a));
  user.free(me, a);
  user.free(me, b);
  // Both original frames are back, although a showed b's frame and then none at all.
  EXPECT_EQ(phys.pages_in_use(sim::nt::FrameUse::User), 0u);
}

TEST_F(User, ReservationsCommitAndDecommitPages) {
  auto* r = static_cast<std::uint8_t*>(user.reserve(me, 4 * kPageSize, 0x70000000));
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(ProbeForRead(r, 1, 1), STATUS_ACCESS_VIOLATION);
  auto pages = phys.allocate_pages(2, sim::nt::FrameUse::MdlPages);
  // Fills pages 1 and 2 of the four and leaves pages 0 and 3 empty.
  ASSERT_TRUE(user.commit(me, r + kPageSize, pages.data(), 2, true));
  EXPECT_FALSE(user.commit(me, r + 2 * kPageSize, pages.data(), 1, true));  // already there
  // Only page 3 is left from this address, so a count of 2 doesn't fit.
  EXPECT_FALSE(user.commit(me, r + 3 * kPageSize, pages.data(), 2, true));  // past the end
  EXPECT_EQ(ProbeForWrite(r + kPageSize, 2 * kPageSize, 4), STATUS_SUCCESS);
  r[kPageSize] = 7;
  // The store through the user address shows up in the physical page, so both views reach the same
  // memory.
  EXPECT_EQ(*phys.host(pages[0], 1), 7);
  EXPECT_EQ(Pte(r + 2 * kPageSize) & ~0xFFFu, pages[1]);
  // The last argument counts pages, not bytes.
  ASSERT_TRUE(user.decommit(me, r + kPageSize, 1));
  EXPECT_EQ(ProbeForRead(r + kPageSize, 1, 1), STATUS_ACCESS_VIOLATION);
  EXPECT_EQ(Pte(r + kPageSize), 0u);
  EXPECT_TRUE(user.free(me, r));
  // Freeing the reservation didn't free these pages, not even the one still committed, so the test
  // has to return them itself.
  phys.free_pages(pages.data(), 2);
}

TEST_F(User, MapUserAddressesToPagePointsTheWholeRangeAtOnePage) {
  auto* range = static_cast<std::uint8_t*>(user.allocate(me, 3 * kPageSize));
  auto* page = static_cast<std::uint8_t*>(ExAllocatePoolWithTag(NonPagedPool, 4096, sim::nt::PoolTag("Page")));
  ASSERT_TRUE(range && page);
  page[0] = 0x99;
  // Length 0 from the start of the range covers all 3 pages.
  ASSERT_EQ(MmMapUserAddressesToPage(range, 0, page), STATUS_SUCCESS);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(range[i * kPageSize], 0x99);
  range[2 * kPageSize + 1] = 0x11;
  // A write through the third page appears in the pool page, so the mapping is shared and not a
  // copy.
  EXPECT_EQ(page[1], 0x11);
  EXPECT_EQ(Pte(range + kPageSize) & ~0xFFFu, *phys.physical_of(page));
  auto* other = static_cast<std::uint8_t*>(user.allocate(kOther, kPageSize));
  EXPECT_EQ(MmMapUserAddressesToPage(other, 0, page), STATUS_INVALID_PARAMETER);  // not this process's
  EXPECT_EQ(MmMapUserAddressesToPage(range, 4 * kPageSize, page), STATUS_INVALID_PARAMETER);  // too long
  int on_stack = 0;
  EXPECT_EQ(MmMapUserAddressesToPage(range, 0, &on_stack), STATUS_INVALID_PARAMETER);
  // Goes before the pool page is freed, so no user mapping is left on a page that has been
  // returned.
  user.free(me, range);
  ExFreePoolWithTag(page, sim::nt::PoolTag("Page"));
}

TEST_F(User, ReleaseGivesBackEveryPageAndTable) {
  auto pages = phys.allocate_pages(1, sim::nt::FrameUse::MdlPages);
  ASSERT_NE(user.allocate(kOther, 10 * kPageSize), nullptr);
  // A limit of 0x10000000 keeps this range in the directory slots below 0x40, far from the first
  // one near the top of the user range.
  ASSERT_NE(user.allocate(kOther, kPageSize, 0x10000000), nullptr);  // in another table
  ASSERT_NE(user.map_pages(kOther, pages.data(), 1, true, sim::nt::Caching::Cached), nullptr);
  ASSERT_NE(user.reserve(kOther, kPageSize), nullptr);
  EXPECT_EQ(user.ranges(kOther), 4u);
  // 10 + 1 pages from the two allocations; the view and the reservation add none.
  EXPECT_EQ(user.pages(kOther), 11u);
  // One directory plus the tables for two separate 4 MB slots.
  EXPECT_GE(phys.pages_in_use(sim::nt::FrameUse::PageTable), 3u);
  user.release(kOther);
  EXPECT_EQ(user.ranges(kOther), 0u);
  EXPECT_EQ(phys.pages_in_use(sim::nt::FrameUse::User), 0u);
  EXPECT_EQ(phys.pages_in_use(sim::nt::FrameUse::PageTable), 0u);
  EXPECT_EQ(phys.pages_in_use(sim::nt::FrameUse::MdlPages), 1u);  // a view does not own its page
  phys.free_pages(pages.data(), 1);
}

TEST_F(User, ProcessesSeeTheirOwnMemoryAndLoseItWhenTheyEnd) {
  // Makes sure this process has its directory before the baseline is counted. Otherwise the table
  // read further down would create it and spoil the final comparison.
  phys.page_directory_of(me);
  const std::size_t tables = phys.pages_in_use(sim::nt::FrameUse::PageTable);
  const std::uint32_t app = k.processes().create("TILEWAIN.EXE", 0);
  std::uint8_t* mem = nullptr;
  ULONG pde = 0;
  {
    // Makes app the current process, so the probe and the table read below act on its space.
    sim::nt::ProcessScope in(app);
    mem = static_cast<std::uint8_t*>(user.allocate(app, 2 * kPageSize));
    ASSERT_NE(mem, nullptr);
    EXPECT_EQ(ProbeForWrite(mem, 2 * kPageSize, 4), STATUS_SUCCESS);
    pde = Pde(mem);
    EXPECT_NE(pde, 0u);
  }
  // The address is still mapped for app, but the current process doesn't own it.
  EXPECT_EQ(ProbeForRead(mem, 4, 4), STATUS_ACCESS_VIOLATION);  // not the system process's memory
  EXPECT_EQ(Pde(mem), 0u);                                      // nor in its table
  // The test never calls release itself; ending the process has to free its ranges and tables.
  ASSERT_TRUE(k.processes().end(app));
  EXPECT_FALSE(user.where(mem));
  EXPECT_EQ(phys.pages_in_use(sim::nt::FrameUse::User), 0u);
  EXPECT_EQ(phys.pages_in_use(sim::nt::FrameUse::PageTable), tables);
}

// A plain test without the fixture, whose Kernel would already hold the user range.
TEST(UserRange, BootRefusesWhenTheRangeIsTaken) {
  // The threadsafe style runs the test again in a new process, so the child starts without
  // mappings made by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The page at 0x20000000 lies inside the user range, so boot can't reserve it. If placing that
  // page fails, the abort dies without the expected text, and the test fails instead of passing by
  // accident.
  EXPECT_DEATH(
      {
        void* squat = mmap(reinterpret_cast<void*>(0x20000000), 4096, PROT_READ,
                           MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
        if (squat == MAP_FAILED) std::abort();
        sim::nt::Kernel k;
      },
      "user range");
}

}  // namespace
