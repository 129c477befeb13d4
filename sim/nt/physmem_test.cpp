// Physical memory: scattered RAM pages that alias through every mapping, the limits of page and
// contiguous allocations, device memory and region placement.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <cstring>
#include <functional>
#include <set>
#include <vector>

#include "nt/host_files.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/user_space.h"

namespace {

using sim::nt::Caching;
using sim::nt::FrameUse;
using sim::nt::k4G;
using sim::nt::kPageSize;

sim::nt::Config SmallMachine() {
  sim::nt::Config c;
  c.processors = 1;
  c.ram_below_4g = 64ull << 20;
  c.ram_above_4g = 32ull << 20;
  return c;
}

class Phys : public ::testing::Test {
 protected:
  sim::nt::Kernel k{SmallMachine()};
  sim::nt::PhysicalMemory& phys = k.phys();
};

// Requests of every size, freed and taken again in other combinations: however the frames' memory is laid
// out behind them, every frame is memory of its own, the same through its mappings and its physical address.
TEST_F(Phys, EveryFrameIsMemoryOfItsOwnThroughChurn) {
  std::mt19937 rnd(5);
  std::vector<std::pair<std::vector<std::uint64_t>, std::uint8_t*>> held;
  auto stamp = [](std::uint64_t pa) { return static_cast<std::uint32_t>(pa >> sim::nt::kPageShift) * 2654435761u; };
  for (int round = 0; round < 150; ++round) {
    if (!held.empty() && rnd() % 3 == 0) {
      const std::size_t k = rnd() % held.size();
      auto& [pas, kva] = held[k];
      ASSERT_TRUE(phys.unmap(kva, pas.size() * kPageSize));
      ASSERT_TRUE(phys.free_pages(pas.data(), pas.size()));
      held[k] = std::move(held.back());
      held.pop_back();
      continue;
    }
    const std::size_t n = 1 + rnd() % 70;
    auto pas = phys.allocate_pages(n, FrameUse::MdlPages);
    ASSERT_EQ(pas.size(), n);
    auto* kva = static_cast<std::uint8_t*>(phys.map_pages(pas.data(), n, Caching::Cached));
    ASSERT_NE(kva, nullptr);
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint32_t v = stamp(pas[i]);
      std::memcpy(kva + i * kPageSize, &v, 4);
      std::memcpy(kva + i * kPageSize + kPageSize - 4, &v, 4);
    }
    held.emplace_back(std::move(pas), kva);
  }
  for (const auto& [pas, kva] : held)
    for (std::size_t i = 0; i < pas.size(); ++i) {
      std::uint32_t first = 0, last = 0, mapped = 0;
      ASSERT_TRUE(phys.read(pas[i], &first, 4));
      ASSERT_TRUE(phys.read(pas[i] + kPageSize - 4, &last, 4));
      std::memcpy(&mapped, kva + i * kPageSize, 4);
      EXPECT_EQ(first, stamp(pas[i])) << std::hex << pas[i];
      EXPECT_EQ(last, stamp(pas[i])) << std::hex << pas[i];
      EXPECT_EQ(mapped, stamp(pas[i])) << std::hex << pas[i];
    }
}

// A mapping made of a frame nobody holds (a driver mapping RAM by its physical address) reaches that
// frame's memory still when a request hands the frame out among others.
TEST_F(Phys, AMappingOfAFreeFrameReachesItsNextOwner) {
  auto a = phys.allocate_pages(8, FrameUse::MdlPages);
  ASSERT_EQ(a.size(), 8u);
  ASSERT_TRUE(phys.free_pages(a.data(), a.size()));
  auto* general = static_cast<std::uint8_t*>(phys.map(a[3], kPageSize, Caching::Cached));
  ASSERT_NE(general, nullptr);
  auto b = phys.allocate_pages(9, FrameUse::MdlPages);  // the eight given back, and one more
  ASSERT_EQ(b.size(), 9u);
  const auto at = std::find(b.begin(), b.end(), a[3]);
  ASSERT_NE(at, b.end());
  auto* kva = static_cast<std::uint8_t*>(phys.map_pages(b.data(), b.size(), Caching::Cached));
  ASSERT_NE(kva, nullptr);
  general[5] = 0x77;
  EXPECT_EQ(kva[(at - b.begin()) * kPageSize + 5], 0x77);
  kva[(at - b.begin()) * kPageSize + 6] = 0x88;
  EXPECT_EQ(general[6], 0x88);
  std::uint8_t via_phys = 0;
  ASSERT_TRUE(phys.read(a[3] + 5, &via_phys, 1));
  EXPECT_EQ(via_phys, 0x77);
  EXPECT_TRUE(phys.unmap(general, kPageSize));
  EXPECT_TRUE(phys.unmap(kva, b.size() * kPageSize));
  EXPECT_TRUE(phys.free_pages(b.data(), b.size()));
}

// A contiguous buffer taken from frames that scattered requests held before is one piece of memory: one
// host address covers it whole, and its mapping and physical accesses agree.
TEST_F(Phys, AContiguousBufferAfterScatteredRequestsIsOnePiece) {
  std::vector<std::vector<std::uint64_t>> held;
  for (int r = 0; r < 100; ++r) {
    held.push_back(phys.allocate_pages(40, FrameUse::MdlPages));
    ASSERT_EQ(held.back().size(), 40u);
  }
  for (auto& pas : held) ASSERT_TRUE(phys.free_pages(pas.data(), pas.size()));
  constexpr std::size_t kBytes = 256 * kPageSize;
  auto c = phys.allocate_contiguous_mapped(kBytes, 0, k4G - 1, 0, Caching::Cached);
  ASSERT_NE(c.kva, nullptr);
  auto* kva = static_cast<std::uint8_t*>(c.kva);
  for (std::size_t i = 0; i < kBytes; i += 4) kva[i] = static_cast<std::uint8_t>(i >> 12);
  std::uint8_t* whole = phys.host(c.physical, kBytes);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(std::memcmp(whole, kva, kBytes), 0);
  std::vector<std::uint8_t> back(kBytes);
  ASSERT_TRUE(phys.read(c.physical, back.data(), kBytes));
  EXPECT_EQ(std::memcmp(back.data(), kva, kBytes), 0);
  EXPECT_TRUE(phys.free_contiguous_mapped(c.kva));
}

TEST_F(Phys, PagesAreScatteredAndAliasThroughKernelPhysicalAndUserViews) {
  constexpr std::size_t n = 32;
  auto pas = phys.allocate_pages(n, FrameUse::Pool);
  ASSERT_EQ(pas.size(), n);
  int consecutive = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) consecutive += pas[i + 1] == pas[i] + kPageSize;
  EXPECT_LT(consecutive, 3);

  auto* kva = static_cast<std::uint8_t*>(phys.map_pages(pas.data(), n, Caching::Cached));
  ASSERT_NE(kva, nullptr);
  auto* uva = static_cast<std::uint8_t*>(phys.user().map_pages(7, pas.data(), n, true, Caching::Cached));
  ASSERT_NE(uva, nullptr);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint8_t* page = kva + i * kPageSize;
    EXPECT_EQ(phys.physical_of(page + 123), pas[i] + 123);
    page[9] = static_cast<std::uint8_t>(i + 1);
    std::uint8_t via_phys = 0;
    ASSERT_TRUE(phys.read(pas[i] + 9, &via_phys, 1));
    EXPECT_EQ(via_phys, i + 1);
    EXPECT_EQ(phys.host(pas[i], kPageSize)[9], i + 1);
    EXPECT_EQ(uva[i * kPageSize + 9], i + 1);
    uva[i * kPageSize + 10] = 0xEE;  // and back the other way
    EXPECT_EQ(page[10], 0xEE);
  }
  EXPECT_TRUE(phys.user().free(7, uva));
  EXPECT_TRUE(phys.unmap(kva, n * kPageSize));
  EXPECT_FALSE(phys.unmap(kva, n * kPageSize));
  EXPECT_TRUE(phys.free_pages(pas.data(), n));
  EXPECT_EQ(phys.pages_in_use(FrameUse::Pool), 0u);
}

TEST_F(Phys, FreedPagesComeBackZeroedAndCannotBeFreedTwice) {
  auto pas = phys.allocate_pages(2, FrameUse::MdlPages);
  ASSERT_EQ(pas.size(), 2u);
  std::uint32_t v = 0xDEADBEEF;
  ASSERT_TRUE(phys.write(pas[0] + 40, &v, 4));
  ASSERT_TRUE(phys.free_pages(pas.data(), 2));
  EXPECT_FALSE(phys.free_pages(pas.data(), 1));
  std::uint64_t twice[2] = {0, 0};
  auto again = phys.allocate_pages(1, FrameUse::MdlPages);
  twice[0] = twice[1] = again[0];
  EXPECT_FALSE(phys.free_pages(twice, 2));
  EXPECT_EQ(phys.pages_in_use(FrameUse::MdlPages), 1u);
  std::uint32_t r = 1;
  ASSERT_TRUE(phys.read(pas[0] + 40, &r, 4));
  EXPECT_EQ(r, 0u);
}

// A contiguous buffer reads zero when it is handed out, also where the buffer before it on the same
// pages was written whole (what fixtures that fill only the entries they use rely on).
TEST_F(Phys, ContiguousBuffersComeBackZeroed) {
  constexpr std::size_t kBytes = 5 * kPageSize;
  auto first = phys.allocate_contiguous_mapped(kBytes, 0, k4G - 1, 0, Caching::Cached);
  ASSERT_NE(first.kva, nullptr);
  std::memset(first.kva, 0x5A, kBytes);
  ASSERT_TRUE(phys.free_contiguous_mapped(first.kva));
  auto again = phys.allocate_contiguous_mapped(kBytes, 0, k4G - 1, 0, Caching::Cached);
  ASSERT_NE(again.kva, nullptr);
  ASSERT_EQ(again.physical, first.physical) << "the same pages again, or this shows nothing";
  const auto* b = static_cast<const std::uint8_t*>(again.kva);
  EXPECT_EQ(std::count(b, b + kBytes, 0), std::ptrdiff_t(kBytes));
  std::vector<std::uint8_t> through(kBytes, 1);
  ASSERT_TRUE(phys.read(again.physical, through.data(), kBytes));
  EXPECT_EQ(std::count(through.begin(), through.end(), 0), std::ptrdiff_t(kBytes));
  EXPECT_TRUE(phys.free_contiguous_mapped(again.kva));
}

TEST_F(Phys, LargeRequestsComeInShortScatteredRuns) {
  auto pas = phys.allocate_pages(1024, FrameUse::MdlPages);
  ASSERT_EQ(pas.size(), 1024u);
  std::size_t runs = 1, longest = 1, length = 1;
  for (std::size_t i = 1; i < pas.size(); ++i) {
    if (pas[i] == pas[i - 1] + kPageSize) {
      longest = std::max(longest, ++length);
    } else {
      ++runs;
      length = 1;
    }
  }
  EXPECT_LE(runs, 1024u / 64) << "a few host mappings, not one per page";
  EXPECT_GE(runs, 8u) << "still scattered";
  EXPECT_LE(longest, 1024u / 8);
  // Given back and taken again, they come in the same order (the runs stay runs).
  ASSERT_TRUE(phys.free_pages(pas.data(), pas.size()));
  EXPECT_EQ(phys.allocate_pages(1024, FrameUse::MdlPages), pas);
}

TEST_F(Phys, GivenBackPagesAreHandedOutAgainFirst) {
  auto first = phys.allocate_pages(16, FrameUse::MdlPages);
  ASSERT_EQ(first.size(), 16u);
  ASSERT_TRUE(phys.free_pages(first.data(), first.size()));
  auto again = phys.allocate_pages(16, FrameUse::MdlPages);
  EXPECT_EQ(std::set<std::uint64_t>(again.begin(), again.end()), std::set<std::uint64_t>(first.begin(), first.end()));
  EXPECT_TRUE(phys.free_pages(again.data(), again.size()));
}

TEST_F(Phys, FreedMappingsAreKeptForTheNextBlockOfTheirSize) {
  const std::size_t free_before = phys.free_pages_count();
  std::vector<std::uint64_t> pas;
  auto* va = static_cast<std::uint8_t*>(phys.allocate_mapped(40, FrameUse::Pool, Caching::Cached,
                                                             sim::nt::MapOwner::Pool, &pas));
  ASSERT_NE(va, nullptr);
  ASSERT_EQ(pas.size(), 40u);
  for (std::size_t i = 0; i < pas.size(); ++i) EXPECT_EQ(phys.physical_of(va + i * kPageSize + 5), pas[i] + 5);
  va[kPageSize * 39 + 7] = 0x42;
  EXPECT_EQ(phys.pages_in_use(FrameUse::Pool), 40u);

  ASSERT_TRUE(phys.free_mapped(va, 40, sim::nt::MapOwner::Pool));
  EXPECT_FALSE(phys.kernel_mapped(va));
  EXPECT_FALSE(phys.physical_of(va).has_value());
  EXPECT_FALSE(phys.free_mapped(va, 40, sim::nt::MapOwner::Pool)) << "no mapping there any more";
  EXPECT_EQ(phys.kept_mappings(), 1u);
  EXPECT_EQ(phys.pages_in_use(FrameUse::Pool), 0u);
  EXPECT_EQ(phys.pages_in_use(FrameUse::Standby), 40u);
  EXPECT_EQ(phys.free_pages_count(), free_before) << "kept pages count as free memory";

  // Another size gets a mapping of its own; the same size gets the kept one, pages and all.
  std::vector<std::uint64_t> other_pas;
  void* other = phys.allocate_mapped(41, FrameUse::Pool, Caching::Cached, sim::nt::MapOwner::Pool, &other_pas);
  ASSERT_NE(other, nullptr);
  EXPECT_NE(other, va);
  std::vector<std::uint64_t> again_pas;
  EXPECT_EQ(phys.allocate_mapped(40, FrameUse::Pool, Caching::Cached, sim::nt::MapOwner::Pool, &again_pas), va);
  EXPECT_EQ(again_pas, pas);
  EXPECT_TRUE(phys.kernel_mapped(va));
  EXPECT_EQ(phys.pages_in_use(FrameUse::Standby), 0u);
  EXPECT_EQ(va[kPageSize * 39 + 7], 0x42) << "contents are the caller's to fill";

  struct Bad {
    const char* what;
    void* at;
    std::size_t pages;
    sim::nt::MapOwner owner;
  } bad[] = {
      {"other size", va, 39, sim::nt::MapOwner::Pool},
      {"other owner", va, 40, sim::nt::MapOwner::General},
      {"inside the mapping", va + kPageSize, 39, sim::nt::MapOwner::Pool},
      {"not page aligned", va + 8, 40, sim::nt::MapOwner::Pool},
      {"no pages", va, 0, sim::nt::MapOwner::Pool},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(phys.free_mapped(c.at, c.pages, c.owner));
    EXPECT_TRUE(phys.kernel_mapped(va));
  }
  EXPECT_TRUE(phys.free_mapped(va, 40, sim::nt::MapOwner::Pool));
  EXPECT_TRUE(phys.free_mapped(other, 41, sim::nt::MapOwner::Pool));
  EXPECT_EQ(phys.free_pages_count(), free_before);
}

TEST_F(Phys, KeptMappingsGiveWayWhenMemoryRunsShort) {
  std::vector<std::uint64_t> pas;
  auto* va = static_cast<std::uint8_t*>(phys.allocate_mapped(64, FrameUse::Pool, Caching::Cached,
                                                             sim::nt::MapOwner::Pool, &pas));
  ASSERT_NE(va, nullptr);
  for (std::size_t i = 0; i < 64; ++i) va[i * kPageSize] = 0x99;
  ASSERT_TRUE(phys.free_mapped(va, 64, sim::nt::MapOwner::Pool));
  ASSERT_EQ(phys.kept_mappings(), 1u);

  // Every page there is, the kept ones included: the mapping goes and its pages come back zeroed.
  const std::size_t all = phys.free_pages_count();
  auto hog = phys.allocate_pages(all, FrameUse::MdlPages, 0, ~0ull);
  ASSERT_EQ(hog.size(), all);
  EXPECT_EQ(phys.kept_mappings(), 0u);
  EXPECT_EQ(phys.pages_in_use(FrameUse::Standby), 0u);
  for (std::uint64_t pa : pas) {
    std::uint8_t b = 1;
    ASSERT_TRUE(phys.read(pa, &b, 1));
    EXPECT_EQ(b, 0);
  }
  EXPECT_TRUE(phys.free_pages(hog.data(), hog.size()));

  // A contiguous run that only the kept pages can make.
  ASSERT_NE(phys.allocate_mapped(64, FrameUse::Pool, Caching::Cached, sim::nt::MapOwner::Pool, &pas), nullptr);
  auto* again = phys.allocate_mapped(64, FrameUse::Pool, Caching::Cached, sim::nt::MapOwner::Pool, &pas);
  ASSERT_TRUE(phys.free_mapped(again, 64, sim::nt::MapOwner::Pool));
  hog = phys.allocate_pages(phys.free_pages_count() - 64, FrameUse::MdlPages, 0, ~0ull);
  ASSERT_FALSE(hog.empty());
  EXPECT_EQ(phys.kept_mappings(), 1u);
  std::size_t runs = 0;
  while (phys.allocate_contiguous(1, FrameUse::Contiguous, 0, ~0ull)) ++runs;
  EXPECT_EQ(runs, 64u) << "the kept pages were given up for runs";
  EXPECT_EQ(phys.kept_mappings(), 0u);
}

TEST_F(Phys, KeptMappingsStayWithinTheirLimit) {
  // An eighth of this machine's 96 MB: 3072 pages. Four blocks of 1024 pages keep the last three.
  std::vector<void*> blocks;
  std::vector<std::vector<std::uint64_t>> pages(4);
  for (auto& p : pages) {
    blocks.push_back(phys.allocate_mapped(1024, FrameUse::Pool, Caching::Cached, sim::nt::MapOwner::Pool, &p));
    ASSERT_NE(blocks.back(), nullptr);
  }
  for (void* b : blocks) ASSERT_TRUE(phys.free_mapped(b, 1024, sim::nt::MapOwner::Pool));
  EXPECT_EQ(phys.kept_mappings(), 3u);
  EXPECT_EQ(phys.pages_in_use(FrameUse::Standby), 3072u);
  std::vector<std::uint64_t> p;
  EXPECT_EQ(phys.allocate_mapped(1024, FrameUse::Pool, Caching::Cached, sim::nt::MapOwner::Pool, &p), blocks[3])
      << "the most recent first";
}

TEST_F(Phys, PageAllocationsHonourTheirLimits) {
  struct Case {
    std::uint64_t low, high;
    bool prefer_above;
    std::size_t n;
    bool expect_above;
  } cases[] = {
      {0, (16ull << 20) - 1, false, 64, false},
      {32ull << 20, (48ull << 20) - 1, false, 64, false},
      {0, k4G - 1, true, 64, false},          // no bank above inside the limit
      {0, ~0ull, true, 64, true},             // the bank above when allowed and preferred
      {k4G, k4G + (8ull << 20) - 1, false, 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.high);
    auto pas = phys.allocate_pages(c.n, FrameUse::MdlPages, c.low, c.high, false, c.prefer_above);
    ASSERT_EQ(pas.size(), c.n);
    for (auto pa : pas) {
      EXPECT_GE(pa, c.low);
      EXPECT_LE(pa + kPageSize - 1, c.high);
      EXPECT_EQ(pa >= k4G, c.expect_above);
      EXPECT_TRUE(pa >= (1ull << 20)) << "the first megabyte belongs to the firmware";
    }
    EXPECT_TRUE(phys.free_pages(pas.data(), pas.size()));
  }
  // All or nothing, unless a partial answer is asked for.
  EXPECT_TRUE(phys.allocate_pages(300, FrameUse::MdlPages, k4G, k4G + (1ull << 20) - 1).empty());
  auto some = phys.allocate_pages(300, FrameUse::MdlPages, k4G, k4G + (1ull << 20) - 1, true);
  EXPECT_EQ(some.size(), 256u);
  EXPECT_EQ(phys.pages_in_use(FrameUse::MdlPages), 256u);
}

TEST_F(Phys, ContiguousRunsStayInsideLimitsAndBoundaries) {
  struct Case {
    std::size_t pages;
    std::uint64_t low, high, boundary;
    bool ok;
  } cases[] = {
      {16, 0, (16ull << 20) - 1, 0, true},
      {16, 0, k4G - 1, 0x10000, true},
      {3, 0, k4G - 1, 0x4000, true},
      {5, 0, k4G - 1, 0x4000, false},  // larger than its boundary
      {8, k4G, ~0ull, 0, true},
      {1, (70ull << 20), (80ull << 20) - 1, 0, false},  // no RAM there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    auto pa = phys.allocate_contiguous(c.pages, FrameUse::Contiguous, c.low, c.high, c.boundary);
    ASSERT_EQ(pa.has_value(), c.ok);
    if (!pa) continue;
    std::uint64_t end = *pa + c.pages * kPageSize;
    EXPECT_GE(*pa, c.low);
    EXPECT_LE(end - 1, c.high);
    if (c.boundary) {
      EXPECT_EQ(*pa / c.boundary, (end - 1) / c.boundary);
    }
    std::vector<std::uint64_t> pas;
    for (std::size_t i = 0; i < c.pages; ++i) pas.push_back(*pa + i * kPageSize);
    EXPECT_TRUE(phys.free_pages(pas.data(), pas.size()));
  }
}

TEST_F(Phys, DeviceMemoryRepeatsItsBackingAndMapsLikeRam) {
  const std::uint64_t base = phys.allocate_device_window(1 << 20);
  ASSERT_NE(base, 0u);
  auto dm = phys.add_device_memory(base, 1 << 20, 256 << 10, "fb");
  ASSERT_NE(dm.host, nullptr);
  dm.host[100] = 0x5A;
  std::uint8_t b = 0;
  ASSERT_TRUE(phys.read(base + 3 * (256 << 10) + 100, &b, 1));  // the fourth repetition
  EXPECT_EQ(b, 0x5A);
  auto* kva = static_cast<std::uint8_t*>(phys.map(base + (256 << 10), 8192, Caching::WriteCombined));
  ASSERT_NE(kva, nullptr);
  EXPECT_EQ(kva[100], 0x5A);
  kva[101] = 0x33;
  EXPECT_EQ(dm.host[101], 0x33);
  EXPECT_EQ(phys.physical_of(kva + 101), base + (256 << 10) + 101);
  EXPECT_TRUE(phys.unmap(kva, 8192));
  EXPECT_TRUE(phys.remove_region(base));
  EXPECT_FALSE(phys.read(base, &b, 1));
}

TEST_F(Phys, RegionPlacementIsChecked) {
  struct Null : sim::nt::MmioHandler {
    std::uint32_t mmio_read(std::uint64_t, unsigned) override { return 0; }
    void mmio_write(std::uint64_t, unsigned, std::uint32_t) override {}
  } handler;
  const std::uint64_t w = phys.allocate_device_window(0x10000);
  ASSERT_TRUE(phys.add_mmio(w, 0x10000, &handler, "regs"));
  struct Case {
    const char* what;
    std::uint64_t base, size, backing;
  } bad[] = {
      {"over RAM", 0x200000, 0x10000, 0x10000},
      {"over RAM above 4 GB", k4G + 0x10000, 0x1000, 0x1000},
      {"over another region", w + 0x8000, 0x10000, 0x10000},
      {"unaligned", w + 0x20010, 0x1000, 0x1000},
      {"backing larger than the range", w + 0x20000, 0x1000, 0x2000},
      {"no backing", w + 0x20000, 0x1000, 0},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(phys.add_device_memory(c.base, c.size, c.backing, "x").host, nullptr);
  }
  EXPECT_FALSE(phys.add_mmio(w, 0x1000, &handler, "twice"));
  EXPECT_FALSE(phys.add_mmio(w + 0x20000, 0x1000, nullptr, "no handler"));
  // The legacy VGA hole is free for devices.
  EXPECT_NE(phys.add_device_memory(0xA0000, 0x20000, 0x20000, "vga").host, nullptr);

  EXPECT_FALSE(phys.move_region(w, 0x100000));  // onto RAM
  EXPECT_FALSE(phys.move_region(w + 0x1000, w + 0x100000));  // not a region's base
  EXPECT_TRUE(phys.move_region(w, w + 0x100000));
  EXPECT_TRUE(phys.is_mmio(w + 0x100000));
  EXPECT_FALSE(phys.is_mmio(w));
}

TEST_F(Phys, DeviceWindowsAreAlignedDistinctAndInTheHole) {
  std::set<std::uint64_t> seen;
  for (std::uint64_t size : {0x1000000ull, 0x10000ull, 0x8000000ull, 0x1000ull}) {
    std::uint64_t b = phys.allocate_device_window(size);
    ASSERT_NE(b, 0u);
    EXPECT_EQ(b % size, 0u);
    EXPECT_GE(b, sim::nt::kDeviceHoleBase);
    EXPECT_LE(b + size, sim::nt::kDeviceHoleEnd);
    for (auto s : seen) EXPECT_NE(s, b);
    seen.insert(b);
  }
  EXPECT_EQ(phys.allocate_device_window(0x3000), 0u);  // not a power of two
  EXPECT_EQ(phys.allocate_device_window(0), 0u);
}

TEST_F(Phys, PhysicalAccessRefusesHolesWithoutCopying) {
  auto pas = phys.allocate_pages(1, FrameUse::Pool);
  std::uint8_t data[64];
  std::memset(data, 0x77, sizeof data);
  const std::uint64_t end_of_ram = 64ull << 20;
  EXPECT_FALSE(phys.write(end_of_ram - 32, data, sizeof data));  // runs off the end of the bank
  std::uint8_t back[32] = {};
  ASSERT_TRUE(phys.read(end_of_ram - 32, back, sizeof back));
  for (auto c : back) EXPECT_EQ(c, 0);
  EXPECT_FALSE(phys.read(sim::nt::kLegacyHoleBase, back, 1));
  EXPECT_FALSE(phys.read(sim::nt::kLegacyHoleBase - 4, back, 8));  // runs from RAM into the legacy hole
  EXPECT_TRUE(phys.read(sim::nt::kLegacyHoleBase - 4, back, 4));
  EXPECT_EQ(phys.host(end_of_ram - 32, 64), nullptr);
  EXPECT_EQ(phys.map(end_of_ram, 1, Caching::Cached), nullptr);
  EXPECT_EQ(phys.map(0, 0, Caching::Cached), nullptr);
  phys.free_pages(pas.data(), 1);
}

// A process boots machine after machine on the same host memory; each starts as a machine fresh from
// power-on: RAM (pages handed out, firmware pages, pages never handed out) and device memory read zero
// wherever the one before wrote and did not clean up.
TEST(PhysAcrossMachines, TheNextMachineStartsFromZeroedMemory) {
  constexpr std::uint64_t kFb = 0xD0000000, kFbSize = 4 << 20;
  const std::uint64_t places[] = {0x1000, 0x200000, (64ull << 20) - kPageSize, k4G + (16ull << 20)};
  auto allocated = [](sim::nt::PhysicalMemory& phys) {
    std::vector<std::uint64_t> pas = phys.allocate_pages(300, FrameUse::Pool, 0, ~0ull);
    EXPECT_EQ(pas.size(), 300u);
    return pas;
  };
  std::vector<std::uint64_t> written;
  {
    sim::nt::Kernel k{SmallMachine()};
    auto& phys = k.phys();
    written = allocated(phys);  // held to the end: never freed, so never cleared on a free
    written.insert(written.end(), std::begin(places), std::end(places));
    const std::uint32_t v = 0xC0FFEE11;
    for (std::uint64_t pa : written) ASSERT_TRUE(phys.write(pa + 8, &v, 4)) << std::hex << pa;
    auto dm = phys.add_device_memory(kFb, kFbSize, kFbSize, "fb");
    ASSERT_NE(dm.host, nullptr);
    std::memset(dm.host, 0x5A, kFbSize);
  }
  const std::size_t kept = sim::nt::KeptHostFiles();
  ASSERT_GE(kept, 2u);  // the RAM and the frame buffer wait for the next machine
  sim::nt::Kernel k{SmallMachine()};
  auto& phys = k.phys();
  auto dm = phys.add_device_memory(kFb, kFbSize, kFbSize, "fb");
  ASSERT_NE(dm.host, nullptr);
  EXPECT_EQ(sim::nt::KeptHostFiles(), kept - 2);  // both taken again, not made fresh
  for (std::uint64_t pa : written) {
    std::uint32_t r = 1;
    ASSERT_TRUE(phys.read(pa + 8, &r, 4));
    EXPECT_EQ(r, 0u) << std::hex << pa;
  }
  EXPECT_EQ(std::count(dm.host, dm.host + kFbSize, 0), std::ptrdiff_t(kFbSize));
  // Pages handed out by the new machine read zero through their kernel mapping too.
  auto pas = allocated(phys);
  auto* kva = static_cast<std::uint8_t*>(phys.map_pages(pas.data(), pas.size(), Caching::Cached));
  ASSERT_NE(kva, nullptr);
  EXPECT_EQ(std::count(kva, kva + pas.size() * kPageSize, 0), std::ptrdiff_t(pas.size() * kPageSize));
  EXPECT_TRUE(phys.unmap(kva, pas.size() * kPageSize));
  EXPECT_TRUE(phys.free_pages(pas.data(), pas.size()));
}

// A machine writes RAM every way it can: pool blocks (held, and freed into a kept mapping), a contiguous
// buffer, a process's pages and the page tables that map them, a mapping of a page it never handed out,
// host addresses and writes by physical address (device models, the firmware's pages). What it frees is
// zero at once; what it leaves reads zero in the next machine of the same seed, which takes its RAM.
TEST(PhysAcrossMachines, EveryKindOfWrittenPageReadsZeroInTheNextMachine) {
  constexpr std::uint32_t kPid = 7;
  std::vector<std::uint64_t> written;
  {
    sim::nt::Kernel k{SmallMachine()};
    auto& phys = k.phys();
    auto fill = [&](void* at, std::size_t pages) { std::memset(at, 0x5A, pages * kPageSize); };
    for (const bool keep : {true, false}) {
      std::vector<std::uint64_t> pas;
      void* block = phys.allocate_mapped(12, FrameUse::Pool, Caching::Cached, sim::nt::MapOwner::Pool, &pas);
      ASSERT_NE(block, nullptr);
      fill(block, pas.size());
      written.insert(written.end(), pas.begin(), pas.end());
      if (!keep) ASSERT_TRUE(phys.free_mapped(block, pas.size(), sim::nt::MapOwner::Pool));
    }
    auto contiguous = phys.allocate_contiguous_mapped(3 * kPageSize, 0, k4G - 1, 0, Caching::Cached);
    ASSERT_NE(contiguous.kva, nullptr);
    fill(contiguous.kva, 3);
    for (std::uint64_t i = 0; i < 3; ++i) written.push_back(contiguous.physical + i * kPageSize);
    auto* user = static_cast<std::uint8_t*>(phys.user().allocate(kPid, 5 * kPageSize));
    ASSERT_NE(user, nullptr);
    fill(user, 5);
    for (std::uint64_t i = 0; i < 5; ++i) written.push_back(*phys.physical_of(user + i * kPageSize));
    const std::uint64_t directory = phys.page_directory_of(kPid);
    std::uint32_t pde = 0;
    ASSERT_TRUE(phys.read(directory + (reinterpret_cast<std::uintptr_t>(user) >> 22) * 4, &pde, 4));
    ASSERT_NE(pde & 1u, 0u);
    written.push_back(directory);
    written.push_back(pde & ~0xFFFull);
    const std::uint64_t never_handed_out = SmallMachine().ram_below_4g - 3 * kPageSize;
    auto* general = static_cast<std::uint8_t*>(phys.map(never_handed_out, kPageSize, Caching::Cached));
    ASSERT_NE(general, nullptr);
    fill(general, 1);
    ASSERT_TRUE(phys.unmap(general, kPageSize));
    written.push_back(never_handed_out);
    std::uint8_t* host = phys.host(0x3000, kPageSize);  // a firmware page
    ASSERT_NE(host, nullptr);
    fill(host, 1);
    written.push_back(0x3000);
    const std::vector<std::uint8_t> bytes(2 * kPageSize, 0xA5);
    for (std::uint64_t pa : {std::uint64_t{0x5000}, std::uint64_t{k4G + (8ull << 20)}}) {
      ASSERT_TRUE(phys.write(pa, bytes.data(), bytes.size()));
      written.push_back(pa);
      written.push_back(pa + kPageSize);
    }
    // Freed: zero at once, in this machine, through the physical address and a new mapping alike.
    auto freed = phys.allocate_pages(16, FrameUse::MdlPages);
    ASSERT_EQ(freed.size(), 16u);
    auto* kva = static_cast<std::uint8_t*>(phys.map_pages(freed.data(), freed.size(), Caching::Cached));
    ASSERT_NE(kva, nullptr);
    fill(kva, freed.size());
    ASSERT_TRUE(phys.unmap(kva, freed.size() * kPageSize));
    ASSERT_TRUE(phys.free_pages(freed.data(), freed.size()));
    auto again = phys.allocate_pages(16, FrameUse::MdlPages);
    ASSERT_EQ(std::set<std::uint64_t>(again.begin(), again.end()), std::set<std::uint64_t>(freed.begin(), freed.end()));
    kva = static_cast<std::uint8_t*>(phys.map_pages(again.data(), again.size(), Caching::Cached));
    ASSERT_NE(kva, nullptr);
    EXPECT_EQ(std::count(kva, kva + again.size() * kPageSize, 0), std::ptrdiff_t(again.size() * kPageSize));
    std::vector<std::uint8_t> page(kPageSize, 1);
    ASSERT_TRUE(phys.read(again[5], page.data(), kPageSize));
    EXPECT_EQ(std::count(page.begin(), page.end(), 0), std::ptrdiff_t(kPageSize));
  }
  const std::size_t kept = sim::nt::KeptHostFiles();
  sim::nt::Kernel k{SmallMachine()};
  EXPECT_LT(sim::nt::KeptHostFiles(), kept);  // the RAM taken again, not made fresh
  std::vector<std::uint8_t> page(kPageSize, 1);
  for (std::uint64_t pa : written) {
    ASSERT_TRUE(k.phys().read(pa, page.data(), kPageSize)) << std::hex << pa;
    EXPECT_EQ(std::count(page.begin(), page.end(), 0), std::ptrdiff_t(kPageSize)) << std::hex << pa;
  }
}

// The machine before wrote pages at every spacing the clearing of its memory must handle: neighbours,
// short gaps (cleared over with the pages around them) and long ones (left as holes), and the very
// first and last pages of the memory. Each written page reads zero in the next machine, at both ends.
TEST(PhysAcrossMachines, PagesWrittenAtAnySpacingReadZeroInTheNextMachine) {
  constexpr std::uint64_t kBase = 0x400000;
  const std::uint64_t end_of_ram = SmallMachine().ram_below_4g;
  const std::uint64_t pages[] = {0, 1, 3, 20, 38, 39, 200, 201, 217, 236, 4000};
  std::vector<std::uint64_t> written = {0, end_of_ram - kPageSize, k4G, k4G + SmallMachine().ram_above_4g - kPageSize};
  for (std::uint64_t p : pages) written.push_back(kBase + p * kPageSize);
  {
    sim::nt::Kernel k{SmallMachine()};
    const std::uint32_t v = 0xDEADBEEF;
    for (std::uint64_t pa : written) {
      ASSERT_TRUE(k.phys().write(pa, &v, 4)) << std::hex << pa;
      ASSERT_TRUE(k.phys().write(pa + kPageSize - 4, &v, 4)) << std::hex << pa;
    }
  }
  const std::size_t kept = sim::nt::KeptHostFiles();
  sim::nt::Kernel k{SmallMachine()};
  EXPECT_EQ(sim::nt::KeptHostFiles(), kept - 1);  // the RAM taken again, not made fresh
  for (std::uint64_t pa : written) {
    std::uint32_t first = 1, last = 1;
    ASSERT_TRUE(k.phys().read(pa, &first, 4));
    ASSERT_TRUE(k.phys().read(pa + kPageSize - 4, &last, 4));
    EXPECT_EQ(first, 0u) << std::hex << pa;
    EXPECT_EQ(last, 0u) << std::hex << pa;
  }
}

// Machine after machine writes the same pages (as machines booted alike do), by physical address and
// through mappings, and frees and takes pages back within its life: every round starts from zero, the
// second and later clears of a page as much as the first.
TEST(PhysAcrossMachines, PagesWrittenByEveryMachineReadZeroInEachNext) {
  const std::uint64_t end_of_ram = SmallMachine().ram_below_4g;
  const std::uint64_t by_address[] = {0x400000, 0x401000, 0x420000, end_of_ram - kPageSize, k4G + kPageSize};
  auto zero = [](const std::uint8_t* p, std::size_t n) { return std::count(p, p + n, 0) == std::ptrdiff_t(n); };
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    sim::nt::Kernel k{SmallMachine()};
    auto& phys = k.phys();
    std::vector<std::uint8_t> page(kPageSize, 1);
    for (std::uint64_t pa : by_address) {
      ASSERT_TRUE(phys.read(pa, page.data(), kPageSize));
      EXPECT_TRUE(zero(page.data(), kPageSize)) << std::hex << pa;
      std::fill(page.begin(), page.end(), std::uint8_t(0x30 + round));
      ASSERT_TRUE(phys.write(pa, page.data(), kPageSize));
    }
    std::vector<std::uint64_t> pas;
    auto* block = static_cast<std::uint8_t*>(
        phys.allocate_mapped(40, FrameUse::Pool, Caching::Cached, sim::nt::MapOwner::Pool, &pas));
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(zero(block, pas.size() * kPageSize));
    std::memset(block, 0x60 + round, pas.size() * kPageSize);  // held to the end: cleared by the next machine
    for (int again = 0; again < 3; ++again) {
      auto taken = phys.allocate_pages(24, FrameUse::MdlPages);
      ASSERT_EQ(taken.size(), 24u);
      auto* kva = static_cast<std::uint8_t*>(phys.map_pages(taken.data(), taken.size(), Caching::Cached));
      ASSERT_NE(kva, nullptr);
      EXPECT_TRUE(zero(kva, taken.size() * kPageSize)) << again;
      std::memset(kva, 0x90 + again, taken.size() * kPageSize);
      ASSERT_TRUE(phys.unmap(kva, taken.size() * kPageSize));
      ASSERT_TRUE(phys.free_pages(taken.data(), taken.size()));
    }
  }
}

}  // namespace

namespace {

// Where a machine's pages lie follows from its seed alone: a later machine of the same seed gets the same
// pages in the same order, whatever machines (another seed, one that took and gave back pages) ran in
// between, and another seed scatters them elsewhere.
TEST(PhysAcrossMachines, TheSeedAloneDecidesWherePagesLie) {
  auto boot_and_take = [](std::uint32_t seed, bool churn) {
    sim::nt::Config c = SmallMachine();
    c.page_seed = seed;
    sim::nt::Kernel k{c};
    auto& phys = k.phys();
    if (churn) {  // a machine that took pages in both banks and gave some back
      auto a = phys.allocate_pages(500, FrameUse::Pool, 0, ~0ull);
      auto b = phys.allocate_pages(70, FrameUse::User, 0, ~0ull, false, true);
      EXPECT_TRUE(phys.free_pages(a.data(), a.size()));
      EXPECT_TRUE(phys.free_pages(b.data(), 10));
    }
    std::vector<std::uint64_t> pas = phys.allocate_pages(200, FrameUse::Pool, 0, ~0ull);
    std::vector<std::uint64_t> high = phys.allocate_pages(20, FrameUse::Pool, 0, ~0ull, false, true);
    pas.insert(pas.end(), high.begin(), high.end());
    return pas;
  };
  const auto first = boot_and_take(7, false);
  ASSERT_EQ(first.size(), 220u);
  boot_and_take(7, true);
  boot_and_take(8, true);
  EXPECT_EQ(boot_and_take(7, false), first);
  EXPECT_NE(boot_and_take(8, false), first);
}

}  // namespace

namespace {

// The kernel's range passes from machine to machine with the RAM. A mapping the machine before left is
// nothing of the next one: where the next maps the same pages at the same place they read zero and are
// its own; elsewhere what the next machine has not mapped, reserved ranges and guard pages included,
// faults, and the engine knows no mapping there.
TEST(PhysAcrossMachines, MappingsLeftByTheMachineBeforeAreNotTheNextOnes) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Left {
    std::uint8_t* same = nullptr;    // mapped again just so
    std::uint8_t* longer = nullptr;  // three pages, of which the next machine maps one
    std::uint8_t* held = nullptr;    // inside the range the next machine reserves
    std::uint8_t* apart = nullptr;   // never mapped by the next machine
  };
  // Both machines make the same requests in the same order, so their addresses and pages agree; the
  // second stops short of the last request and maps one page where the first mapped three.
  auto boot = [](bool first, Left* left, const std::function<void(sim::nt::PhysicalMemory&, Left&)>& then) {
    sim::nt::Kernel k{SmallMachine()};
    auto& phys = k.phys();
    Left at;
    std::vector<std::uint64_t> pas = phys.allocate_pages(3, FrameUse::Pool);
    at.same = static_cast<std::uint8_t*>(phys.map_pages(pas.data(), 1, Caching::Cached));
    at.longer = static_cast<std::uint8_t*>(phys.map_pages(pas.data() + 1, first ? 2 : 1, Caching::Cached));
    std::vector<std::uint64_t> more = phys.allocate_pages(4, FrameUse::Pool);
    if (first) {
      at.held = static_cast<std::uint8_t*>(phys.map_pages(more.data(), 2, Caching::Cached));
      at.apart = static_cast<std::uint8_t*>(phys.map_pages(more.data() + 2, 2, Caching::Cached));
    } else {
      at.held = static_cast<std::uint8_t*>(phys.reserve_kernel(2, Caching::Cached));
    }
    ASSERT_NE(at.same, nullptr);
    ASSERT_NE(at.longer, nullptr);
    ASSERT_NE(at.held, nullptr);
    if (left) *left = at;
    then(phys, at);
  };
  Left before;
  boot(true, &before, [](sim::nt::PhysicalMemory&, Left& at) {
    std::memset(at.same, 0x77, kPageSize);
    for (std::uint8_t* p : {at.longer, at.held, at.apart}) std::memset(p, 0x77, 2 * kPageSize);
  });
  boot(false, nullptr, [&](sim::nt::PhysicalMemory& phys, Left& at) {
    ASSERT_EQ(at.same, before.same);  // the same requests, the same places
    ASSERT_EQ(at.longer, before.longer);
    ASSERT_EQ(at.held + kPageSize, before.held);  // one page earlier: `longer` took two fewer
    EXPECT_EQ(std::count(at.same, at.same + kPageSize, 0), std::ptrdiff_t(kPageSize));
    EXPECT_EQ(std::count(at.longer, at.longer + kPageSize, 0), std::ptrdiff_t(kPageSize));
    // The page found in place is this machine's: written here, read through its physical address.
    at.same[5] = 0x42;
    const auto pa = phys.physical_of(at.same + 5);
    ASSERT_TRUE(pa.has_value());
    std::uint8_t back = 0;
    ASSERT_TRUE(phys.read(*pa, &back, 1));
    EXPECT_EQ(back, 0x42);
    EXPECT_FALSE(phys.kernel_mapped(before.apart));
    EXPECT_FALSE(phys.kernel_mapped(at.longer + kPageSize));
    EXPECT_DEATH({ (void)*reinterpret_cast<volatile std::uint8_t*>(at.longer + kPageSize); }, "");  // its guard page
    EXPECT_DEATH({ (void)*reinterpret_cast<volatile std::uint8_t*>(before.held); }, "");  // reserved, nothing put there
  });
}

// A mapping of device memory the machine before left is found again by the next machine only where it
// maps the same pages of the same file at the same place: the frame buffer, taken back from the keeper,
// reads zero through it and is the new machine's own; a frame buffer of another file mapped at that place
// is reached through a mapping of its own.
TEST(PhysAcrossMachines, AFrameBufferMappingLeftBehindServesOnlyTheSameFile) {
  constexpr std::uint64_t kFb = 0xD0000000, kSpan = 64 << 10;
  // One machine: device memory of `size` at kFb, its first 64 KB mapped; `then` gets the mapping and the
  // device memory's own view.
  auto boot = [](std::uint64_t size, const std::function<void(std::uint8_t*, std::uint8_t*)>& then) {
    sim::nt::Kernel k{SmallMachine()};
    auto& phys = k.phys();
    auto dm = phys.add_device_memory(kFb, size, size, "fb");
    ASSERT_NE(dm.host, nullptr);
    auto* kva = static_cast<std::uint8_t*>(phys.map(kFb, kSpan, Caching::WriteCombined));
    ASSERT_NE(kva, nullptr);
    then(kva, dm.host);
  };
  std::uint8_t* first = nullptr;
  boot(4 << 20, [&](std::uint8_t* kva, std::uint8_t*) {
    first = kva;
    std::memset(kva, 0x77, kSpan);
  });
  boot(4 << 20, [&](std::uint8_t* kva, std::uint8_t* host) {
    ASSERT_EQ(kva, first);  // the same requests, the same place
    EXPECT_EQ(std::count(kva, kva + kSpan, 0), std::ptrdiff_t(kSpan));
    kva[100] = 0x42;
    EXPECT_EQ(host[100], 0x42) << "the mapping reaches this machine's frame buffer";
  });
  boot(8 << 20, [&](std::uint8_t* kva, std::uint8_t* host) {
    ASSERT_EQ(kva, first);
    EXPECT_EQ(std::count(kva, kva + kSpan, 0), std::ptrdiff_t(kSpan));
    kva[200] = 0x43;
    EXPECT_EQ(host[200], 0x43) << "another file: its own mapping";
  });
}

}  // namespace
