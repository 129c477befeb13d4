// The diagnostic dumps: their records, and that a short buffer ends a dump instead of being overrun.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <vector>

#include "cmm_dump.h"

namespace {

// Checks the summary, block listing and version dumps by calling each writer on a guarded buffer
// and reading the result back as dwords at fixed offsets. The listing test runs a real heap over
// one segment, and this class supplies that heap's block and bin records. The records sit in
// deques because growth at the end leaves earlier elements where they are, so pointers the heap
// holds stay valid. Giving a record back does nothing, and its storage lasts as long as the
// object.
class Records : public CMM_RECORD_CACHE {
 public:
  CMM_BLOCK* TakeBlock() override { return &blocks.emplace_back(); }
  void GiveBlock(CMM_BLOCK*) override {}
  CMM_FREE_BIN* TakeBin() override { return &bins.emplace_back(); }
  void GiveBin(CMM_FREE_BIN*) override {}
  std::deque<CMM_BLOCK> blocks;
  std::deque<CMM_FREE_BIN> bins;
};

constexpr UCHAR kGuard = 0xA5;

// Storage of n usable bytes followed by 64 guard bytes, all preset to kGuard. Tests pass size as
// the limit, so a write just past it lands in the guard and not outside the vector.
struct Buffer {
  explicit Buffer(ULONG n) : bytes(n + 64, kGuard), size(n) {}
  PVOID data() { return bytes.data(); }
  ULONG Dword(ULONG offset) const {
    ULONG v;
    // Copied bytewise because entries have odd lengths: the second summary entry starts at 32 + 31
    // = 63, which is not dword aligned.
    std::memcpy(&v, bytes.data() + offset, 4);
    return v;
  }
  bool GuardIntact() const {
    for (std::size_t i = size; i < bytes.size(); ++i)
      if (bytes[i] != kGuard) return false;
    return true;
  }
  std::vector<UCHAR> bytes;
  ULONG size;
};

std::vector<CMM_DUMP_POOL_ENTRY> SevenEntries() {
  return {
      {0, 1, 0x800000, 0x400000, 3, 4, "AGP"},
      {1, 1, 0x1000000, 0x20000, 3, 4, "Frame Buffer"},
      {2, 1, 0x1000000, 0x1000000, 0, 0, "Invisible Frame Buffer"},
      {4, 1, 0x100000, 0x100000, 0, 0, "PCI GART"},
      {6, 1, 0x2000, 0x1000, 0, 0, "Non-Pageable"},
      {11, 0, 0x10000, 0x8000, 1, 0, "Device Heap"},
      {10, 0x300000, 0x40000, 0x40000, 0, 0, "IB Heap"},
  };
}

TEST(Dump, SummaryOfFivePoolsTheDeviceHeapAndTheIndirectBufferHeap) {
  auto entries = SevenEntries();
  Buffer b(600000);
  ULONG n = CMM_DumpSummary(b.data(), b.size, entries.data(), static_cast<ULONG>(entries.size()));
  ULONG expected = 32;
  // 24 bytes of numbers, the name, and 4 more bytes that include its terminator. The names total
  // 75 characters, so n is 32 + 75 + 7 * 28 = 303.
  for (const auto& e : entries) expected += static_cast<ULONG>(std::strlen(e.pszName)) + 28;
  EXPECT_EQ(n, expected);
  EXPECT_EQ(b.Dword(0), 1u);
  EXPECT_EQ(b.Dword(4), n);
  EXPECT_EQ(b.Dword(16), 2u);
  EXPECT_EQ(b.Dword(20), n - 32);
  EXPECT_EQ(b.Dword(28), 7u);
  // The last entry: the indirect-buffer heap takes 35 bytes.
  ULONG last = n - 35;
  EXPECT_EQ(b.Dword(last), 10u);
  EXPECT_EQ(b.Dword(last + 4), 0x300000u);
  EXPECT_STREQ(reinterpret_cast<const char*>(b.bytes.data() + last + 24), "IB Heap");
  EXPECT_TRUE(b.GuardIntact());
}

TEST(Dump, AnEntryThatWouldNotFitEndsTheList) {
  auto entries = SevenEntries();
  // Room for the headers and the first two entries (31 and 40 bytes) but not the third.
  Buffer b(32 + 31 + 40 + 49);
  // The third entry needs 22 + 28 = 50 bytes and finds 49, so it is left out whole and the count
  // says 2.
  ULONG n = CMM_DumpSummary(b.data(), b.size, entries.data(), static_cast<ULONG>(entries.size()));
  EXPECT_EQ(n, 32u + 31 + 40);
  EXPECT_EQ(b.Dword(28), 2u);
  EXPECT_TRUE(b.GuardIntact());
  Buffer tiny(16);
  EXPECT_EQ(CMM_DumpSummary(tiny.data(), tiny.size, entries.data(), 7), 0u) << "a dump needs more than 16 bytes";
  // The refused call wrote nothing: the preset bytes are still there.
  EXPECT_EQ(tiny.Dword(0), 0xA5A5A5A5u);
  EXPECT_EQ(CMM_DumpSummary(nullptr, 1000, entries.data(), 7), 0u);
  Buffer huge(16);
  // 600000 is accepted above and one more is refused. The real storage is far smaller than the
  // size claimed, so the refusal must come before any write.
  EXPECT_EQ(CMM_DumpSummary(huge.data(), 600001, entries.data(), 7), 0u);
}

TEST(Dump, BlockListingOfASegment) {
  Records records;
  CMM_SEGMENT s{};
  s.ulSize = 0x4000;
  s.ulCardAddress = 0x100000;
  s.pucKernelAddress = reinterpret_cast<PUCHAR>(0x12345678000ull);
  s.pManager = &records;
  CMM_HeapInit(nullptr, 1, &s);
  CMM_BLOCK* a = CMM_HeapAlloc(0x1000, &s, TRUE, nullptr, nullptr);
  CMM_BLOCK* d = CMM_HeapAlloc(0x1000, &s, TRUE, nullptr, nullptr);
  ASSERT_TRUE(a && d);
  a->flFlags = 0x42;
  CMM_HeapDeferFree(d, &s, 1, {0x99, 2});
  const CMM_SEGMENT* list[] = {&s};
  Buffer b(4096);
  ULONG n = CMM_DumpBlockListing(b.data(), b.size, 3, list, 1);
  // Header, segment entry and description, then three blocks of 32 bytes each.
  ASSERT_EQ(n, 16u + 32 + 3 * 32);
  EXPECT_EQ(b.Dword(4), n);
  EXPECT_EQ(b.Dword(16), 4u);
  EXPECT_EQ(b.Dword(24), 3u);
  EXPECT_EQ(b.Dword(28), 3u);
  // The 64-bit kernel address is stored low dword first: 0x12345678000 splits into 0x45678000 and
  // 0x123.
  EXPECT_EQ(b.Dword(32), 0x45678000u);
  EXPECT_EQ(b.Dword(36), 0x123u);
  EXPECT_EQ(b.Dword(40), 0x100000u);
  EXPECT_EQ(b.Dword(44), 0x4000u);
  // Used block: {5, 16, 0, 0} {size, offset, flags, 0}.
  EXPECT_EQ(b.Dword(48), 5u);
  EXPECT_EQ(b.Dword(56), 0u);
  EXPECT_EQ(b.Dword(64), 0x1000u);
  EXPECT_EQ(b.Dword(72), 0x42u);
  // Free block: {5, 16, 1, 1}, the rest of the segment.
  EXPECT_EQ(b.Dword(80), 5u);
  EXPECT_EQ(b.Dword(88), 1u);
  EXPECT_EQ(b.Dword(96), 0x2000u);
  EXPECT_EQ(b.Dword(100), 0x2000u);
  // Block in a bin: {6, 16, stamp low, stamp high}.
  EXPECT_EQ(b.Dword(112), 6u);
  EXPECT_EQ(b.Dword(120), 0x99u);
  EXPECT_EQ(b.Dword(124), 2u);
  EXPECT_EQ(b.Dword(132), 0x1000u);

  // A buffer that ends inside the listing stops it there.
  for (ULONG size : {17u, 47u, 48u, 79u, 80u, 143u}) {
    Buffer s2(size);
    ULONG m = CMM_DumpBlockListing(s2.data(), s2.size, 3, list, 1);
    EXPECT_LE(m, size);
    // Output grows in whole 16-byte pieces, so a cut never leaves a partial one.
    EXPECT_EQ((m - 16) % 16, 0u);
    EXPECT_TRUE(s2.GuardIntact()) << size;
  }
}

TEST(Dump, Version) {
  Buffer b(16);
  EXPECT_EQ(CMM_DumpVersion(b.data(), b.size, 0x77), 16u);
  EXPECT_EQ(b.Dword(0), 7u);
  EXPECT_EQ(b.Dword(4), 16u);
  EXPECT_EQ(b.Dword(8), 0x00020001u);
  // The last argument fills the upper half: 0x77 << 16 | 0xFC.
  EXPECT_EQ(b.Dword(12), 0x007700FCu);
  EXPECT_TRUE(b.GuardIntact());
  // Exactly 16 bytes are enough here, unlike for the summary, and 15 are refused.
  Buffer s(15);
  EXPECT_EQ(CMM_DumpVersion(s.data(), s.size, 0x77), 0u);
  EXPECT_TRUE(s.GuardIntact());
}

}  // namespace
