// The event log: order, lookup, virtual time stamps, the bound, the one-line form.
#include "nt/event_log.h"

#include <gtest/gtest.h>

#include "nt/clock.h"
#include "nt/kernel.h"

namespace {

using sim::nt::EventLog;
using sim::nt::EventLogEntry;

TEST(EventLog, KeepsOrderStampsTimeAndFindsByUniqueId) {
  sim::nt::Kernel k;
  EventLog& log = k.event_log();
  log.add("Vandrelk", 0xC1010002, 0x12, {0x12});
  k.clock().advance(1'500'000'000);
  log.add("Vandrelk", 0xC1010004, 0x34, {0x34, 7});
  // Repeats the first entry's unique id, so the lookup below has two candidates to choose from.
  log.add("Other", 0xC1010001, 0x12);

  auto all = log.entries();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].error_code, 0xC1010002u);
  EXPECT_EQ(all[0].time_ns, 0u);
  EXPECT_EQ(all[1].time_ns, 1'500'000'000u);
  EXPECT_EQ(all[2].source, "Other");

  auto found = log.find(0x12);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, all[0]);  // the oldest of two
  EXPECT_EQ(log.find(0x34)->dump_data, (std::vector<ULONG>{0x34, 7}));
  EXPECT_FALSE(log.find(0x99));

  log.clear();
  EXPECT_EQ(log.size(), 0u);
  EXPECT_FALSE(log.find(0x12));
}

TEST(EventLog, DropsTheOldestBeyondItsBound) {
  EventLog log;
  // Each id equals its insertion index, so after three entries too many, ids 0, 1 and 2 are gone
  // and 3 is at the front. The entries bring their own times, so no kernel is needed.
  for (ULONG i = 0; i < EventLog::kMaxEntries + 3; ++i) log.add(EventLogEntry{"d", 1, i, {}, i});
  EXPECT_EQ(log.size(), EventLog::kMaxEntries);
  EXPECT_EQ(log.dropped(), 3u);
  EXPECT_EQ(log.entries().front().unique_id, 3u);
  EXPECT_FALSE(log.find(2));
}

TEST(EventLog, OneLineForm) {
  // The 345'678 ns past the twelfth second print as 000345, which pins the truncation to
  // microseconds.
  EXPECT_EQ(EventLog::format({"Vandrelk", 0xC1010004, 0x2A, {0x1C, 0xDEADBEEF}, 12'000'345'678}),
            "12.000345 Vandrelk: error 0xC1010004 id 0x0000002A data 0000001C DEADBEEF");
  // Covers the placeholder for an empty source, and the data part being left out when there are no
  // dump words.
  EXPECT_EQ(EventLog::format({"", 1, 2, {}, 0}), "0.000000 (unknown): error 0x00000001 id 0x00000002");
}

}  // namespace
