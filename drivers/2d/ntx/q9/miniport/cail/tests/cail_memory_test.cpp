// The memory-controller register pair, the reserved frame-buffer ranges, the memory-size setting and
// commit, and the memory-channel set-up, on a booted machine.
#include <gtest/gtest.h>

#include "cail_fixture.h"

namespace cail_test {
namespace {

using sim::machine::Machine;
using WriteList = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

struct Started {
  explicit Started(const char* chip = "zel-d2") : m(OneBoard(chip)), a(m, 0) {
    a.Start();
    a.chip.clear_access_log();
  }
  cail::CAIL_CONTEXT* c() { return &a.c(); }
  Machine m;
  Adapter a;
};

TEST(CailMemoryController, WriteSetsTheEnableAndReadLeavesItClear) {
  Started s;
  cail::WriteMc(s.c(), 5, 0x12345678);
  EXPECT_EQ(cail::ReadMc(s.c(), 5), 0x12345678u);
  // An index with bit 8 set is still a read: the value stays.
  EXPECT_EQ(cail::ReadMc(s.c(), 0x105), 0x12345678u);
  cail::WriteMc(s.c(), 6, 0xCAFE);
  WriteList expected = {{126, 0x105}, {127, 0x12345678}, {126, 5}, {126, 5}, {126, 0x106}, {127, 0xCAFE}};
  EXPECT_EQ(Writes(s.a.chip), expected);
  EXPECT_EQ(cail::ReadMc(s.c(), 5), 0x12345678u);
  EXPECT_EQ(cail::ReadMc(s.c(), 6), 0xCAFEu);
}

}  // namespace
}  // namespace cail_test
