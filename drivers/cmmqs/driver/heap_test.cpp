// The segment heap: the edge cases of its allocation, free and bin rules, failed splits, and a property
// test of random allocations of every kind, frees, deferred frees and releases with the invariants
// checked after each step.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>

#include "cmm_heap.h"

namespace {

// The record caches, with a limit that makes them run dry.
class Cache : public CMM_RECORD_CACHE {
 public:
  // Returns null once blocks_left has counted down to 0; a negative value is not counted. The
  // deque keeps the addresses of earlier records valid as it grows, and a record given back is not
  // handed out a second time, so a stale pointer can't match a newer record.
  CMM_BLOCK* TakeBlock() override {
    if (blocks_left == 0) return nullptr;
    if (blocks_left > 0) --blocks_left;
    blocks.emplace_back();
    CMM_BLOCK* b = &blocks.back();
    out_blocks.insert(b);
    return b;
  }
  void GiveBlock(CMM_BLOCK* b) override {
    EXPECT_EQ(out_blocks.erase(b), 1u) << "a record given back twice or never taken";
    // Lets a test count how many records a merge returned. Giving a record back does not raise
    // blocks_left.
    ++given_blocks;
  }
  CMM_FREE_BIN* TakeBin() override {
    if (bins_left == 0) return nullptr;
    if (bins_left > 0) --bins_left;
    bins.emplace_back();
    out_bins.insert(&bins.back());
    return &bins.back();
  }
  void GiveBin(CMM_FREE_BIN* b) override { EXPECT_EQ(out_bins.erase(b), 1u); }

  long blocks_left = -1;  // -1: unlimited
  long bins_left = -1;
  std::deque<CMM_BLOCK> blocks;
  std::deque<CMM_FREE_BIN> bins;
  std::set<CMM_BLOCK*> out_blocks;
  std::set<CMM_FREE_BIN*> out_bins;
  int given_blocks = 0;
};

// A range of bytes in the segment, from offset up to but not including offset + size.
struct Span {
  ULONG offset;
  ULONG size;
};

// Every invariant of the heap; empty when all hold.
std::string CheckList(const CMM_BLOCK_LIST& l, bool address_order, bool coalesced, std::vector<Span>* spans,
                      std::set<const CMM_BLOCK*>* seen) {
  // Both are recounted from the blocks themselves and compared with the list's own totals at the
  // end.
  ULONG count = 0, bytes = 0;
  const CMM_BLOCK* prev = nullptr;
  for (const CMM_BLOCK* b = l.pFirst; b; prev = b, b = b->pNext) {
    if (b->pPrev != prev) return "broken back link";
    // The set is shared by all lists of a segment, so this catches a block linked into two lists,
    // and it also ends the walk if a list loops back on itself.
    if (!seen->insert(b).second) return "a block on two lists";
    if (address_order && prev) {
      if (prev->ulOffset >= b->ulOffset) return "free list out of order";
      // The sum is taken in 64 bits so that it can't wrap. Touching counts as a failure too: a
      // free block [0, 0x1000) followed by one at 0x1000 should have been merged.
      if (coalesced && static_cast<ULONGLONG>(prev->ulOffset) + prev->ulSize >= b->ulOffset)
        return "free blocks touch or overlap at " + std::to_string(b->ulOffset);
    }
    // address_order is set for the free list and the bins but not for the used list, so only used
    // blocks may carry flags.
    if (address_order && b->flFlags) return "a free block with flags";
    if (b->ulSize == 0) return "an empty block";
    ++count;
    bytes += b->ulSize;
    spans->push_back({b->ulOffset, b->ulSize});
  }
  if (l.pLast != prev) return "last pointer wrong";
  if (count != l.ulCount) return "count " + std::to_string(l.ulCount) + " for " + std::to_string(count) + " blocks";
  if (bytes != l.ulBytes) return "bytes wrong";
  return {};
}

// Walks the free list, the used list and the bins, gathering each block into spans and seen. With
// all blocks known it checks that they tile the segment without gap or overlap, and that the cache
// has exactly these records out.
std::string Check(const CMM_SEGMENT& s, const Cache& cache) {
  std::vector<Span> spans;
  std::set<const CMM_BLOCK*> seen;
  if (auto e = CheckList(s.FreeList, true, true, &spans, &seen); !e.empty()) return "free: " + e;
  if (auto e = CheckList(s.UsedList, false, false, &spans, &seen); !e.empty()) return "used: " + e;
  ULONG bin_bytes = 0, bins = 0;
  const CMM_FREE_BIN* prev = nullptr;
  std::set<std::pair<LONGLONG, int>> keys;
  for (const CMM_FREE_BIN* b = s.BinList.pFirst; b; prev = b, b = b->pNext) {
    if (b->pPrev != prev) return "bins: broken back link";
    // Equal neighbours are allowed here, since two bins may share a stamp if their flags differ;
    // the key set below catches true duplicates.
    if (prev && CMM_CompareStamps(prev->Stamp, b->Stamp) > 0) return "bins out of stamp order";
    // Joins the two halves into one signed 64-bit number: low 0 with high 1 gives 0x100000000.
    LONGLONG key = (static_cast<LONGLONG>(b->Stamp.lHigh) << 32) | b->Stamp.ulLow;
    if (!keys.insert({key, b->ucFlag}).second) return "two bins of one stamp and flag";
    if (auto e = CheckList(b->Blocks, true, true, &spans, &seen); !e.empty()) return "bin: " + e;
    if (b->Blocks.ulCount == 0) return "an empty bin";
    bin_bytes += b->Blocks.ulBytes;
    ++bins;
  }
  if (s.BinList.pLast != prev || bins != s.BinList.ulCount || bin_bytes != s.BinList.ulBytes) return "bin list totals";
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.offset < b.offset; });
  // The offset at which the next block must start. With blocks [0, 0x800) and [0x900, 0x1000) the
  // second one fails, and the message names byte 2048.
  ULONGLONG at = 0;
  for (Span sp : spans) {
    if (sp.offset != at) return "byte " + std::to_string(at) + " in no block or in two";
    at += sp.size;
  }
  // No blocks at all is accepted, as for a segment of size 0, one whose first record was refused,
  // or one that was emptied.
  if (at != s.ulSize && !spans.empty()) return "blocks end at " + std::to_string(at);
  // Every record taken and not given back must be linked into a list. Comparing the counts is
  // enough, because seen holds each linked block once.
  if (cache.out_blocks.size() != seen.size()) return "records lost or leaked";
  if (cache.out_bins.size() != bins) return "bin records lost or leaked";
  return {};
}

class Heap : public ::testing::Test {
 protected:
  CMM_SEGMENT MakeSegment(ULONG size, ULONG card, ULONG kind = 1, Cache* records = nullptr) {
    CMM_SEGMENT s{};
    s.ulSize = size;
    s.ulCardAddress = card;
    // Serves only for address arithmetic; the tests don't read or write through it.
    s.pucKernelAddress = reinterpret_cast<PUCHAR>(0x40000000);
    // Check compares all outstanding records of a cache with the blocks of one segment, so two
    // segments checked in the same test need a cache each.
    s.pManager = records ? records : &cache;
    CMM_HeapInit(nullptr, kind, &s);
    return s;
  }
  Cache cache;
  Cache other;  // for a second segment in one test
};

// A macro rather than a function, so that a failure is reported at the line of the calling test.
// It uses the fixture's cache; a segment on the other cache calls Check directly.
#define EXPECT_HEAP_OK(seg) EXPECT_EQ(Check(seg, cache), "")

TEST_F(Heap, InitCoversTheSegmentWithOneFreeBlock) {
  CMM_SEGMENT s = MakeSegment(0x10000, 0x1000, 3);
  ASSERT_EQ(s.FreeList.ulCount, 1u);
  EXPECT_EQ(s.FreeList.ulBytes, 0x10000u);
  EXPECT_EQ(s.bAlignOnCardAddress, 1);
  EXPECT_HEAP_OK(s);
  // Kinds 6, 7 and 8 measure alignment on the kernel address; the other kinds tried here measure
  // it on the card address.
  for (ULONG kind : {6u, 7u, 8u}) EXPECT_EQ(MakeSegment(0x1000, 0, kind).bAlignOnCardAddress, 0) << kind;
  for (ULONG kind : {0u, 5u, 9u}) EXPECT_EQ(MakeSegment(0x1000, 0, kind).bAlignOnCardAddress, 1) << kind;
  // A segment of size 0 gets no free block, since an empty block would break the list rules.
  EXPECT_EQ(MakeSegment(0, 0).FreeList.ulCount, 0u);
  cache.blocks_left = 0;
  EXPECT_EQ(MakeSegment(0x1000, 0).FreeList.ulCount, 0u) << "no record: the free list stays empty";
}

TEST_F(Heap, FreeingBetweenTwoFreeNeighboursLeavesOneBlock) {
  CMM_SEGMENT s = MakeSegment(0x3000, 0);
  // Bottom-up requests without alignment or window are placed one after another, so a, b and c lie
  // at 0, 0x1000 and 0x2000 and fill the segment.
  CMM_BLOCK* a = CMM_HeapAlloc(0x1000, &s, TRUE, nullptr, nullptr);
  CMM_BLOCK* b = CMM_HeapAlloc(0x1000, &s, TRUE, nullptr, nullptr);
  CMM_BLOCK* c = CMM_HeapAlloc(0x1000, &s, TRUE, nullptr, nullptr);
  ASSERT_TRUE(a && b && c);
  CMM_HeapFreeUsed(a, &s);
  CMM_HeapFreeUsed(c, &s);
  // The used block b still lies between the two, so they can't merge yet.
  EXPECT_EQ(s.FreeList.ulCount, 2u);
  int given = cache.given_blocks;
  CMM_HeapFreeUsed(b, &s);
  // Three free blocks become one, so two of the three records go back to the cache.
  EXPECT_EQ(cache.given_blocks - given, 2);
  ASSERT_EQ(s.FreeList.ulCount, 1u);
  EXPECT_EQ(s.FreeList.pFirst->ulOffset, 0u);
  EXPECT_EQ(s.FreeList.pFirst->ulSize, 0x3000u);
  EXPECT_HEAP_OK(s);
}

TEST_F(Heap, AlignmentOnTheCardAddressKeepsTheFrontGapFree) {
  CMM_SEGMENT s = MakeSegment(0x10000, 0x100340);
  CMM_ALIGNMENT al{4096, 0};
  // The first 4-KiB boundary at or above card 0x100340 is 0x101000, which is offset 0xCC0.
  CMM_BLOCK* b = CMM_HeapAlloc(0x800, &s, TRUE, &al, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ((s.ulCardAddress + b->ulOffset) % 4096, 0u);
  EXPECT_EQ(b->ulOffset, 0x1000u - 0x340u);
  // One free block is the gap [0, 0xCC0) in front, the other is the tail from 0x14C0 on.
  ASSERT_EQ(s.FreeList.ulCount, 2u);
  EXPECT_EQ(s.FreeList.pFirst->ulOffset, 0u);
  EXPECT_EQ(s.FreeList.pFirst->ulSize, 0x1000u - 0x340u);
  EXPECT_HEAP_OK(s);

  // With a remainder, and on the kernel address for a system segment.
  CMM_SEGMENT k = MakeSegment(0x10000, 0x100340, 6, &other);
  CMM_ALIGNMENT al2{256, 16};
  CMM_BLOCK* kb = nullptr;
  // Returns the kernel address and hands the block out through the last argument. From 0x40000000
  // the first address that leaves 16 modulo 256 is 0x40000010, so the offset is 16; measured on
  // the card address it would be 0xD0.
  ULONG_PTR addr = CMM_HeapAllocAligned(100, &k, &al2, &kb);
  ASSERT_NE(kb, nullptr);
  EXPECT_EQ(addr % 256, 16u);
  EXPECT_EQ(addr, 0x40000000u + kb->ulOffset);
  // 100 bytes round up to the next multiple of 32.
  EXPECT_EQ(kb->ulSize, 128u);
  EXPECT_EQ(Check(k, other), "");
}

TEST_F(Heap, SmallRequestsRoundTo32AndShortRemaindersGoWithTheBlock) {
  CMM_SEGMENT s = MakeSegment(96, 0);
  CMM_BLOCK* b = CMM_HeapAllocSmall(40, &s);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ulSize, 96u) << "a 32-byte remainder is not split off";
  EXPECT_HEAP_OK(s);
  CMM_SEGMENT t = MakeSegment(128, 0, 1, &other);
  CMM_BLOCK* c = CMM_HeapAllocSmall(40, &t);
  ASSERT_NE(c, nullptr);
  // The request rounds to 64 and leaves 64, more than 32, so this remainder is split off and stays
  // free.
  EXPECT_EQ(c->ulSize, 64u);
  EXPECT_EQ(t.FreeList.ulBytes, 64u);
  EXPECT_EQ(Check(t, other), "");
  EXPECT_EQ(CMM_HeapAllocSmall(0, &t), nullptr);
  EXPECT_EQ(CMM_HeapAllocSmall(65, &t), nullptr) << "rounded to 96, more than is free";
}

TEST_F(Heap, TopDownTakesTheHighestAlignedPlaceOfTheHighestFittingBlock) {
  CMM_SEGMENT s = MakeSegment(0x10000, 0x200010);
  CMM_BLOCK* low = CMM_HeapAlloc(0x1000, &s, TRUE, nullptr, nullptr);
  CMM_BLOCK* mid = CMM_HeapAlloc(0x8000, &s, TRUE, nullptr, nullptr);
  ASSERT_TRUE(low && mid);
  // The segment is now full up to 0xF800: low ends at 0x1000, mid at 0x9000, and guard takes
  // 0x6800 bytes from there.
  CMM_BLOCK* guard = CMM_HeapAlloc(0x7000 - 0x800, &s, TRUE, nullptr, nullptr);  // leaves 0x800 at the top
  ASSERT_NE(guard, nullptr);
  CMM_HeapFreeUsed(mid, &s);  // a 0x8000 hole in the middle
  CMM_ALIGNMENT al{0x1000, 0};
  CMM_BLOCK* b = CMM_HeapAlloc(0x1000, &s, FALSE, &al, nullptr);
  ASSERT_NE(b, nullptr);
  // The top block (0x800) is too small; the hole [0x1000, 0x9000) ends at card 0x209010: the highest
  // 4-KiB aligned start that leaves 0x1000 bytes is card 0x208000.
  EXPECT_EQ(s.ulCardAddress + b->ulOffset, 0x208000u);
  EXPECT_EQ(b->ulSize, 0x1000u);
  // The block sits at offset 0x7FF0, so the hole is split on both sides, with a 16-byte free block
  // left between its end and 0x9000.
  EXPECT_HEAP_OK(s);
}

TEST_F(Heap, AWindowExactlyAsWideAsTheRequestIsHonouredWithoutRounding) {
  CMM_SEGMENT s = MakeSegment(0x10000, 0x1000000);
  // Exactly 100 bytes wide. Rounded to 128 the request could not fit, so a width equal to the size
  // switches rounding off.
  CMM_WINDOW w{0x1000100, 0x1000100 + 100};
  CMM_BLOCK* b = CMM_HeapAlloc(100, &s, TRUE, nullptr, &w);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ulOffset, 0x100u);
  EXPECT_EQ(b->ulSize, 100u);
  EXPECT_HEAP_OK(s);
  // A wider window rounds, and nothing outside the window is handed out.
  CMM_WINDOW w2{0x1000200, 0x1000300};
  // Top-down within the window: 128 bytes that end at 0x1000300 start at card 0x1000280.
  CMM_BLOCK* c = CMM_HeapAlloc(100, &s, FALSE, nullptr, &w2);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->ulSize, 128u);
  EXPECT_GE(s.ulCardAddress + c->ulOffset, w2.ulLow);
  EXPECT_LE(s.ulCardAddress + c->ulOffset + c->ulSize, w2.ulHigh);
  // The segment ends at card 0x1010000, well below this window.
  CMM_WINDOW outside{0x2000000, 0x2001000};
  EXPECT_EQ(CMM_HeapAlloc(32, &s, TRUE, nullptr, &outside), nullptr);
  // The high end lies below the low end, so no address is inside; such a window must be refused
  // and not treated as a very wide one.
  CMM_WINDOW backwards{0x1000300, 0x1000200};
  EXPECT_EQ(CMM_HeapAlloc(32, &s, TRUE, nullptr, &backwards), nullptr);
  EXPECT_HEAP_OK(s);
}

TEST_F(Heap, RequestsThatCannotBeRoundedOrServedAreRefused) {
  CMM_SEGMENT s = MakeSegment(0x1000, 0);
  EXPECT_EQ(CMM_HeapAlloc(0, &s, TRUE, nullptr, nullptr), nullptr);
  // Rounding this up to a multiple of 32 gives 0x100000000, which is 0 in 32 bits. Without a check
  // it would look like a tiny request.
  EXPECT_EQ(CMM_HeapAlloc(0xFFFFFFF0, &s, TRUE, nullptr, nullptr), nullptr);
  EXPECT_EQ(CMM_HeapAlloc(0xFFFFFFFF, &s, FALSE, nullptr, nullptr), nullptr);
  // The smallest size that overflows: 0xFFFFFFE0 is itself a multiple of 32, and one byte more
  // rounds past 32 bits.
  EXPECT_EQ(CMM_HeapAllocSmall(0xFFFFFFE1, &s), nullptr);
  // Failure is address 0 here, and both the alignment and the block pointer may be null.
  EXPECT_EQ(CMM_HeapAllocAligned(0x1001, &s, nullptr, nullptr), 0u);
  CMM_ALIGNMENT bad{16, 16};  // a remainder no address can have
  EXPECT_EQ(CMM_HeapAlloc(32, &s, TRUE, &bad, nullptr), nullptr);
  EXPECT_EQ(CMM_HeapLargestFit(&s, &bad), 0u);
  EXPECT_HEAP_OK(s);
  // Exact sizes are not rounded.
  CMM_SEGMENT e = MakeSegment(0x1000, 0, 1, &other);
  // Set after CMM_HeapInit has run; it affects the requests that follow, not the free block
  // already there.
  e.bExactSizes = 1;
  CMM_BLOCK* b = CMM_HeapAlloc(7, &e, TRUE, nullptr, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->ulSize, 7u);
  EXPECT_EQ(Check(e, other), "");
}

TEST_F(Heap, AFailedSplitLeavesTheHeapAsItWas) {
  CMM_SEGMENT s = MakeSegment(0x10000, 0x100);
  CMM_ALIGNMENT al{0x1000, 0};
  cache.blocks_left = 1;  // enough for the front split, not for the tail
  // Card 0x1000 is offset 0xF00, so the block needs a gap split off in front and a tail split off
  // behind: two records where only one is left.
  EXPECT_EQ(CMM_HeapAlloc(0x100, &s, TRUE, &al, nullptr), nullptr);
  // The front split has to be undone and its record given back. The check below would report a
  // leaked record otherwise.
  ASSERT_EQ(s.FreeList.ulCount, 1u);
  EXPECT_EQ(s.FreeList.pFirst->ulOffset, 0u);
  EXPECT_EQ(s.FreeList.pFirst->ulSize, 0x10000u);
  EXPECT_EQ(s.UsedList.ulCount, 0u);
  EXPECT_HEAP_OK(s);
  // A free that needs no record still works.
  cache.blocks_left = -1;
  // Takes the whole segment, so nothing is split; the free afterwards only has to relink the same
  // record.
  CMM_BLOCK* b = CMM_HeapAlloc(0x10000, &s, TRUE, nullptr, nullptr);
  ASSERT_NE(b, nullptr);
  cache.blocks_left = 0;
  CMM_HeapFreeUsed(b, &s);
  EXPECT_HEAP_OK(s);
}

TEST_F(Heap, BinsAreReleasedByTheirOwnStamp) {
  CMM_SEGMENT s = MakeSegment(0x4000, 0);
  CMM_BLOCK* b[4];
  for (auto& x : b) ASSERT_NE(x = CMM_HeapAlloc(0x1000, &s, TRUE, nullptr, nullptr), nullptr);
  // A bin is identified by its flag and its stamp, given as low and high dword. Flag 0 waits for
  // the first stamp passed to CMM_HeapReleaseBins, flag 1 for the second.
  CMM_HeapDeferFree(b[0], &s, 0, {10, 0});
  CMM_HeapDeferFree(b[1], &s, 1, {10, 0});
  CMM_HeapDeferFree(b[2], &s, 0, {30, 0});
  CMM_HeapDeferFree(b[3], &s, 0, {10, 0});  // joins the first bin
  // Four blocks in three bins: stamp 10 flag 0 with b[0] and b[3], stamp 10 flag 1, and stamp 30
  // flag 0.
  EXPECT_EQ(s.BinList.ulCount, 3u);
  EXPECT_EQ(s.BinList.ulBytes, 0x4000u);
  EXPECT_HEAP_OK(s);
  // Stamp A reaches 10: the flag-0 bin of 10 goes, whatever B says; the bin of 30 stops the sweep.
  EXPECT_TRUE(CMM_HeapReleaseBins(&s, {10, 0}, {0, 0}));
  EXPECT_EQ(s.BinList.ulCount, 2u);
  // The released bin held two blocks of 0x1000 bytes.
  EXPECT_EQ(s.FreeList.ulBytes, 0x2000u);
  EXPECT_HEAP_OK(s);
  // Each stamp is one short of the bin it governs, 29 for 30 and 9 for 10, so nothing is released
  // and the answer is FALSE.
  EXPECT_FALSE(CMM_HeapReleaseBins(&s, {29, 0}, {9, 0}));
  // Now the second stamp reaches 10 and frees the flag-1 bin, while the first one releases
  // nothing.
  EXPECT_TRUE(CMM_HeapReleaseBins(&s, {0, 0}, {10, 0}));
  EXPECT_EQ(s.BinList.ulCount, 1u);
  // Stamps compare as signed 64-bit numbers: a high dword of 1 is newer than any low dword.
  CMM_BLOCK* n = CMM_HeapAlloc(0x1000, &s, TRUE, nullptr, nullptr);
  ASSERT_NE(n, nullptr);
  CMM_HeapDeferFree(n, &s, 0, {0, 1});
  // Releases the bin of stamp 30, but the bin {0, 1} is 0x100000000 and still one above the stamp
  // given.
  EXPECT_TRUE(CMM_HeapReleaseBins(&s, {0xFFFFFFFF, 0}, {0, 0}));
  EXPECT_EQ(s.BinList.ulCount, 1u);
  EXPECT_EQ(s.BinList.pFirst->Stamp.lHigh, 1);
  EXPECT_TRUE(CMM_HeapReleaseBins(&s, CMM_STAMP_ALL_RETIRED, CMM_STAMP_ALL_RETIRED));
  EXPECT_EQ(s.BinList.ulCount, 0u);
  EXPECT_EQ(s.FreeList.ulCount, 1u);
  EXPECT_EQ(s.FreeList.ulBytes, 0x4000u);
  EXPECT_HEAP_OK(s);
}

TEST_F(Heap, DeferringWithoutABinRecordFreesAtOnce) {
  CMM_SEGMENT s = MakeSegment(0x1000, 0);
  CMM_BLOCK* b = CMM_HeapAlloc(0x100, &s, TRUE, nullptr, nullptr);
  cache.bins_left = 0;
  CMM_HeapDeferFree(b, &s, 0, {5, 0});
  EXPECT_EQ(s.BinList.ulCount, 0u);
  // The block went straight to the free list and merged with the rest, without waiting for stamp
  // 5.
  EXPECT_EQ(s.FreeList.ulBytes, 0x1000u);
  EXPECT_HEAP_OK(s);
}

TEST_F(Heap, LargestFitAndClaimTop) {
  CMM_SEGMENT s = MakeSegment(0x3000, 0x800);
  CMM_BLOCK* a = CMM_HeapAlloc(0x800, &s, TRUE, nullptr, nullptr);  // [0, 0x800): card 0x800-0x1000
  CMM_BLOCK* b = CMM_HeapAlloc(0x100, &s, TRUE, nullptr, nullptr);  // [0x800, 0x900)
  ASSERT_TRUE(a && b);
  CMM_HeapFreeUsed(a, &s);
  CMM_ALIGNMENT al{0x1000, 0};
  // The free block [0, 0x800) at card 0x800 has its 4-KiB start at its end: it offers nothing.
  // [0x900, 0x3000) at card 0x1100 starts aligned at card 0x2000: offers 0x3800 - 0x2000.
  EXPECT_EQ(CMM_HeapLargestFit(&s, &al), 0x1800u);
  // Without alignment the whole of [0x900, 0x3000) counts.
  EXPECT_EQ(CMM_HeapLargestFit(&s, nullptr), 0x2700u);
  // Takes the last free block whole, whatever its size, provided that it reaches the end of the
  // segment.
  CMM_BLOCK* top = CMM_HeapClaimTop(&s);
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(top->ulOffset, 0x900u);
  EXPECT_EQ(s.UsedList.pFirst, top);
  EXPECT_EQ(CMM_HeapClaimTop(&s), nullptr) << "the highest free block no longer ends the segment";
  EXPECT_HEAP_OK(s);
  // Gives back the records of free and used blocks alike, so b and top must not be used after
  // this.
  CMM_HeapEmpty(&s);
  EXPECT_EQ(s.FreeList.ulCount + s.UsedList.ulCount, 0u);
  EXPECT_TRUE(cache.out_blocks.empty());
}

TEST_F(Heap, LargestFitKeepsTheBestOfferWhenALargerBlockOffersLess) {
  CMM_SEGMENT s = MakeSegment(0x3000, 0);
  CMM_BLOCK* a = CMM_HeapAlloc(0x1000, &s, TRUE, nullptr, nullptr);  // [0, 0x1000)
  CMM_BLOCK* b = CMM_HeapAlloc(0x100, &s, TRUE, nullptr, nullptr);   // [0x1000, 0x1100)
  CMM_BLOCK* c = CMM_HeapAlloc(0x1800, &s, TRUE, nullptr, nullptr);  // [0x1100, 0x2900)
  CMM_BLOCK* d = CMM_HeapAlloc(0x700, &s, TRUE, nullptr, nullptr);   // [0x2900, 0x3000)
  // The four blocks fill the segment, so the two frees below leave exactly two holes, kept apart
  // by b and d.
  ASSERT_TRUE(a && b && c && d);
  CMM_HeapFreeUsed(a, &s);
  CMM_HeapFreeUsed(c, &s);
  // [0, 0x1000) offers all its 0x1000 bytes on a 4-KiB boundary; the larger [0x1100, 0x2900) starts
  // aligned at 0x2000 and offers only 0x900.
  CMM_ALIGNMENT al{0x1000, 0};
  EXPECT_EQ(CMM_HeapLargestFit(&s, &al), 0x1000u);
  CMM_BLOCK* e = CMM_HeapAlloc(0x1000, &s, TRUE, &al, nullptr);
  ASSERT_NE(e, nullptr) << "the largest fit can be had";
  EXPECT_EQ(e->ulOffset, 0u);
  EXPECT_HEAP_OK(s);
}

// ---- property test ----

struct Request {
  ULONG size;
  CMM_ALIGNMENT al;
  // When false, window is ignored and a null pointer is passed instead.
  bool has_window;
  CMM_WINDOW window;
};

// A model of the placement rules, worked on a copy of the free list: which place each kind of request
// gets, and the largest fit. Addresses are 64-bit; an alignment of 0 asks for none.
struct Model {
  std::vector<Span> free;  // ascending
  ULONGLONG base;          // Z: the address alignment is measured on
  // Windows are always card addresses, even where alignment is measured on the kernel address, so
  // this is kept apart from base.
  ULONG card;
  ULONG free_bytes;

  // The size is what the heap should grant, which may be more than was asked for after rounding or
  // when a short remainder goes along.
  struct Place {
    ULONG offset;
    ULONG size;
  };

  // Has to be taken before the heap is called, because the call changes the free list that is
  // copied here.
  static Model Of(const CMM_SEGMENT& s) {
    Model m{{}, s.bAlignOnCardAddress ? s.ulCardAddress : reinterpret_cast<ULONG_PTR>(s.pucKernelAddress),
            s.ulCardAddress, s.FreeList.ulBytes};
    for (const CMM_BLOCK* b = s.FreeList.pFirst; b; b = b->pNext) m.free.push_back({b->ulOffset, b->ulSize});
    return m;
  }

  // The start offset inside {o, sz} for n bytes, or none.
  std::optional<ULONG> Start(ULONG o, ULONG sz, ULONG n, CMM_ALIGNMENT al, bool bottom_up) const {
    // Alignment 0 becomes modulus 1 with remainder 0, which every address satisfies. For other
    // alignments the remainder must be smaller than the alignment, or the formulas below don't
    // hold.
    ULONGLONG a = al.ulAlignment ? al.ulAlignment : 1, r = al.ulAlignment ? al.ulRemainder : 0;
    if (sz < n) return std::nullopt;
    ULONGLONG x;
    if (bottom_up) {
      ULONGLONG lo = base + o;
      // For lo = 0x100340, a = 0x1000 and r = 0 this adds 0xCC0 and gives 0x101000; an address
      // that already fits gets 0 added.
      x = lo + (r + a - lo % a) % a;  // the first address at or above lo that is r modulo a
    } else {
      // The last start that still leaves n bytes. For a hole ending at 0x209010 and n = 0x1000 it
      // is 0x208010, and stepping back 0x10 gives 0x208000.
      ULONGLONG e = base + o + sz - n;
      ULONGLONG back = (e % a + a - r) % a;  // down to the last address at or below e that is r modulo a
      if (back > e) return std::nullopt;
      x = e - back;
    }
    // Moving to the alignment may leave the range: below its start when going down, or too close
    // to its end for n bytes when going up.
    if (x < base + o || x - base - o > sz - n) return std::nullopt;
    return static_cast<ULONG>(x - base);
  }

  // Rounds up to a multiple of 32, so 40 gives 64. A result of 0 tells the callers that the size
  // does not fit in 32 bits.
  static ULONG Rounded(ULONG size, bool exact) {
    if (exact) return size;
    ULONGLONG n = (static_cast<ULONGLONG>(size) + 31) / 32 * 32;
    return n > 0xFFFFFFFFull ? 0 : static_cast<ULONG>(n);
  }

  std::optional<Place> Alloc(ULONG size, bool exact, bool bottom_up, CMM_ALIGNMENT al, const CMM_WINDOW* w) const {
    // A window exactly as wide as the request counts as an exact size, since the rounded size
    // might not fit into it.
    ULONG n = Rounded(size, exact || (w && w->ulHigh - w->ulLow == size));
    if (size == 0 || n == 0 || n > free_bytes) return std::nullopt;
    for (std::size_t k = 0; k < free.size(); ++k) {
      // Bottom-up tries the lowest block first, top-down the highest; the first block that can
      // serve the request wins, not the best fitting one.
      Span b = free[bottom_up ? k : free.size() - 1 - k];
      ULONGLONG lo = static_cast<ULONGLONG>(card) + b.offset, hi = lo + b.size;
      ULONGLONG o = b.offset, sz = b.size;
      if (w) {
        if (hi < w->ulLow || lo > w->ulHigh) continue;
        // Cuts the block down to its part inside the window. A block that only touches the window
        // leaves 0 bytes and fails the size test below.
        ULONGLONG from = std::max<ULONGLONG>(lo, w->ulLow), to = std::min<ULONGLONG>(hi, w->ulHigh);
        if (from > to) continue;
        o = b.offset + (from - lo);
        sz = to - from;
      }
      if (sz < n) continue;
      // A block can be large enough and still have no aligned start with n bytes behind it; the
      // search then goes on to the next one.
      if (auto st = Start(static_cast<ULONG>(o), static_cast<ULONG>(sz), n, al, bottom_up)) return Place{*st, n};
    }
    return std::nullopt;
  }

  std::optional<Place> AllocAligned(ULONG size, bool exact, CMM_ALIGNMENT al) const {
    // Compares the unrounded size, unlike Alloc. If only the rounded size exceeds the free bytes,
    // no block can hold it and the loop finds nothing.
    if (size == 0 || size > free_bytes) return std::nullopt;
    ULONG n = Rounded(size, exact);
    if (n == 0) return std::nullopt;
    for (Span b : free)
      if (auto st = Start(b.offset, b.size, n, al, true)) return Place{*st, n};
    return std::nullopt;
  }

  std::optional<Place> AllocSmall(ULONG size, bool exact) const {
    ULONG n = Rounded(size, exact);
    if (size == 0 || n == 0 || n > free_bytes) return std::nullopt;
    // Uses the start of the lowest block that fits, without alignment. The rest is split off only
    // if it is longer than 32 bytes: 64 out of 96 takes all 96, 64 out of 128 takes 64.
    for (Span b : free)
      if (b.size >= n) return Place{b.offset, b.size > static_cast<ULONGLONG>(n) + 32 ? n : b.size};
    return std::nullopt;
  }

  ULONG LargestFit(CMM_ALIGNMENT al) const {
    ULONG best = 0;
    // Asking for 1 byte finds the first aligned address; the block offers everything from there to
    // its end. If that address is the end itself, Start finds none and the block counts for
    // nothing.
    for (Span b : free)
      if (auto st = Start(b.offset, b.size, 1, al, true)) best = std::max(best, b.size - (*st - b.offset));
    return best;
  }
};

// Runs 4000 random steps on one segment, compares each allocation with the model's answer and
// checks all invariants after each step. A failed ASSERT leaves only this function, so the caller
// goes on with its next seed.
void RunProperty(unsigned seed, bool exact, bool tight_cache) {
  Cache cache;
  CMM_SEGMENT s{};
  s.ulSize = 0x40000;
  // Not on a 4-KiB boundary, while the kernel address below is, so aligning on the wrong one of
  // the two shows up.
  s.ulCardAddress = 0x01000120;
  s.pucKernelAddress = reinterpret_cast<PUCHAR>(0x50000000);
  s.pManager = &cache;
  CMM_HeapInit(nullptr, 1, &s);
  s.bExactSizes = exact ? 1 : 0;
  // The seed fixes the whole sequence, so the seed and step in a failure message are enough to
  // repeat it.
  std::mt19937 rng(seed);
  auto pick = [&](ULONG n) { return static_cast<ULONG>(rng() % n); };
  std::vector<CMM_BLOCK*> used;
  LONG stamp = 1;
  // 0 asks for no alignment. 48 is no power of two, so a heap that aligned with bit masks would
  // fail.
  const ULONG aligns[] = {0, 1, 32, 64, 256, 4096, 0x10000, 48};
  for (int step = 0; step < 4000; ++step) {
    // Leaves 0 to 2 records, so that splits fail at the first or the second record; the other
    // branch lifts the limit again.
    if (tight_cache && pick(10) == 0) cache.blocks_left = pick(3);
    else if (tight_cache && pick(5) == 0) cache.blocks_left = -1;
    ULONG op = pick(100);
    std::string what;
    if (op < 45) {
      Request r{};
      // Three in four requests are at most 3000 bytes, the others up to 40000, so that large ones
      // also meet a fragmented heap.
      r.size = 1 + pick(pick(4) ? 3000 : 40000);
      ULONG a = aligns[pick(8)];
      // Keeps the remainder below the alignment, as the model requires.
      r.al = {a, a ? pick(a) : 0};
      r.has_window = pick(4) == 0;
      if (r.has_window) {
        ULONG lo = s.ulCardAddress + pick(s.ulSize);
        // Half of the windows are exactly as wide as the request, to reach the case without
        // rounding. Others may be too narrow or run past the end of the segment.
        ULONG width = pick(2) ? r.size : pick(0x20000);
        r.window = {lo, lo + width};
      }
      int kind = pick(3);
      CMM_BLOCK* b = nullptr;
      ULONG_PTR addr = 0;
      const Model model = Model::Of(s);
      std::optional<Model::Place> want;
      // Kept so that a refusal can be traced to a limited cache.
      const long records_before = cache.blocks_left;
      if (kind == 0) {
        bool bottom_up = pick(2);
        want = model.Alloc(r.size, exact, bottom_up, r.al, r.has_window ? &r.window : nullptr);
        b = CMM_HeapAlloc(r.size, &s, bottom_up, &r.al, r.has_window ? &r.window : nullptr);
      } else if (kind == 1) {
        want = model.AllocAligned(r.size, exact, r.al);
        addr = CMM_HeapAllocAligned(r.size, &s, &r.al, &b);
        // This call takes no window, so the window check further down must not apply.
        r.has_window = false;
      } else {
        want = model.AllocSmall(r.size, exact);
        b = CMM_HeapAllocSmall(r.size, &s);
        r.al = {0, 0};
        r.has_window = false;
      }
      what = "alloc kind " + std::to_string(kind) + " of " + std::to_string(r.size);
      // The request gets exactly the place the rules choose; it may fail only for want of a split record.
      if (want && !b) {
        // A refusal is allowed only if the cache was limited and has now run out. A front split
        // that was undone still shows as 0, because returned records don't raise the count.
        ASSERT_TRUE(records_before >= 0 && cache.blocks_left == 0)
            << "seed " << seed << " step " << step << ": " << what << " refused, the rules place it at "
            << want->offset;
      }
      if (!want) {
        ASSERT_EQ(b, nullptr) << "seed " << seed << " step " << step << ": " << what << " placed where none fits";
      }
      if (b) {
        ASSERT_EQ(b->ulOffset, want->offset) << "seed " << seed << " step " << step << ": " << what;
        ASSERT_EQ(b->ulSize, want->size) << "seed " << seed << " step " << step << ": " << what;
        ASSERT_GE(b->ulSize, r.size) << what;
        // Recomputes the address from the segment itself rather than from the model, so that a
        // mistake in the model can't hide a misaligned block.
        ULONGLONG base = (s.bAlignOnCardAddress ? s.ulCardAddress : reinterpret_cast<ULONG_PTR>(s.pucKernelAddress)) +
                         b->ulOffset;
        if (r.al.ulAlignment) {
          ASSERT_EQ(base % r.al.ulAlignment, r.al.ulRemainder) << what;
        }
        if (kind == 1) {
          ASSERT_EQ(addr, reinterpret_cast<ULONG_PTR>(s.pucKernelAddress) + b->ulOffset);
        }
        if (r.has_window) {
          ASSERT_GE(s.ulCardAddress + b->ulOffset, r.window.ulLow) << what;
          ASSERT_LE(static_cast<ULONGLONG>(s.ulCardAddress) + b->ulOffset + b->ulSize, r.window.ulHigh) << what;
        }
        // Nonzero flags on each used block: Check rejects a free or binned block with flags, so
        // freeing and deferring must clear them.
        b->flFlags = 1 + pick(0x3FF);
        used.push_back(b);
      }
    } else if (op < 75 && !used.empty()) {
      // A random choice, so blocks are freed in no particular order and merge with a neighbour on
      // either side, on both or on none.
      std::size_t i = pick(static_cast<ULONG>(used.size()));
      CMM_HeapFreeUsed(used[i], &s);
      used.erase(used.begin() + static_cast<long>(i));
      what = "free";
    } else if (op < 92 && !used.empty()) {
      std::size_t i = pick(static_cast<ULONG>(used.size()));
      // From 0 to 5 ahead of the current stamp, so bins arrive out of stamp order and often join
      // one that exists.
      CMM_STAMP st{static_cast<ULONG>(stamp + pick(6)), 0};
      CMM_HeapDeferFree(used[i], &s, static_cast<UCHAR>(pick(2)), st);
      used.erase(used.begin() + static_cast<long>(i));
      what = "defer";
    } else {
      // Also reached when a free or a deferral was drawn but no block is in use.
      stamp += static_cast<LONG>(pick(3));
      CMM_HeapReleaseBins(&s, {static_cast<ULONG>(stamp), 0}, {static_cast<ULONG>(stamp - pick(3)), 0});
      what = "release";
    }
    std::string e = Check(s, cache);
    ASSERT_EQ(e, "") << "seed " << seed << " step " << step << " after " << what;
    // The heap must hold exactly the blocks this test still owns.
    ASSERT_EQ(s.UsedList.ulCount, used.size());
    ULONG a = aligns[pick(8)];
    CMM_ALIGNMENT al{a, a ? pick(a) : 0};
    // Compared after each step with a fresh alignment, so the query is tried on every free list
    // the run produces.
    ASSERT_EQ(CMM_HeapLargestFit(&s, &al), Model::Of(s).LargestFit(al))
        << "seed " << seed << " step " << step << " alignment " << al.ulAlignment << "+" << al.ulRemainder;
  }
  cache.blocks_left = -1;
  for (CMM_BLOCK* b : used) CMM_HeapFreeUsed(b, &s);
  // Deferred blocks still lie between the free ones, so the bins must be emptied before the
  // segment can become one block again.
  CMM_HeapReleaseBins(&s, CMM_STAMP_ALL_RETIRED, CMM_STAMP_ALL_RETIRED);
  ASSERT_EQ(Check(s, cache), "");
  ASSERT_EQ(s.FreeList.ulCount, 1u) << "everything coalesces back into one block";
  ASSERT_EQ(s.FreeList.ulBytes, s.ulSize);
}

TEST(HeapProperty, RandomAllocationsFreesAndReleasesKeepEveryInvariant) {
  for (unsigned seed : {1u, 2u, 3u}) RunProperty(seed, false, false);
}

TEST(HeapProperty, ExactSizesAndARecordCacheThatRunsDry) {
  // Exact sizes run with an unlimited cache and the tight cache with rounded sizes, so a failure
  // points to one of the two.
  for (unsigned seed : {4u, 5u}) RunProperty(seed, true, false);
  for (unsigned seed : {6u, 7u, 8u}) RunProperty(seed, false, true);
}

}  // namespace
