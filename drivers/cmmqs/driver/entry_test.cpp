// Module entry: the id rules of the service table, the version check, the driver's routines, and the
// copy routine that service 91 answers.
#include <gtest/gtest.h>

#include <set>

#include "cmm_miniport.h"
#include "tests/cmm_doubles.h"

namespace {

using halvicor_test::HalvicorTest;
using Entry = HalvicorTest;

// The refused ids sit just outside both ends of 1 to 100. The two large values would be negative
// if the id were compared as signed, so an upper bound check alone would then let them through to
// the table.
TEST_F(Entry, IdsOneToHundredAnswerARoutineAndNothingElseDoes) {
  for (ULONG id = 1; id <= 100; ++id) EXPECT_NE(CMMQS_GetProcAddress(id), nullptr) << "id " << id;
  for (ULONG id : {0u, 101u, 0xFFFFFFFFu, 0x80000001u}) EXPECT_EQ(CMMQS_GetProcAddress(id), nullptr) << id;
}

TEST_F(Entry, AliasedIdsAnswerOneRoutineEach) {
  // Each id is compared with the first of its group, then that one routine goes into the set. Four
  // groups must leave four entries, so two groups sharing a routine would fail the size check.
  const std::vector<std::vector<ULONG>> groups = {{96, 97}, {13, 48, 50, 98}, {14, 51, 72, 87}, {88, 89, 90}};
  std::set<PVOID> routines;
  for (const auto& g : groups) {
    PVOID first = CMMQS_GetProcAddress(g.front());
    for (ULONG id : g) EXPECT_EQ(CMMQS_GetProcAddress(id), first) << "id " << id;
    routines.insert(first);
  }
  EXPECT_EQ(routines.size(), groups.size()) << "each group has its own routine";
  EXPECT_EQ(CMMQS_GetProcAddress(CMMQS_ID_ESCAPE), reinterpret_cast<PVOID>(&CMMQS_Escape));
  EXPECT_NE(CMMQS_GetProcAddress(CMMQS_ID_RESERVED_69), CMMQS_GetProcAddress(CMMQS_ID_ESCAPE));
}

TEST_F(Entry, VersionCheckTable) {
  struct Case {
    CMMQS_VERSION v;
    ULONG answer;
  };
  // The size is a minimum: 15 is refused, 16 and 64 pass. The major must be 2, while minors 0, 252
  // and 999 all pass. Bit 1 of the flags is required: 0xFFFFFFFD has every other bit set and is
  // still refused.
  const Case cases[] = {
      {{16, 2, 252, 2}, 1}, {{16, 2, 252, 0}, 0}, {{15, 2, 252, 2}, 0}, {{16, 3, 252, 2}, 0},
      {{64, 2, 0, 2}, 1},   {{64, 2, 0, 0xFFFFFFFD}, 0}, {{64, 2, 999, 0xFFFFFFFF}, 1}, {{0, 0, 0, 0}, 0},
  };
  auto check = reinterpret_cast<PFN_CMMQS_CHECK_VERSION>(CMMQS_GetProcAddress(CMMQS_ID_CHECK_VERSION));
  for (const Case& c : cases)
    EXPECT_EQ(check(&c.v), c.answer) << c.v.ulSize << "/" << c.v.ulMajor << "/" << c.v.flFlags;
  EXPECT_EQ(check(nullptr), 0u);
}

TEST_F(Entry, BindingSequenceOfTheDrivers) {
  auto init = reinterpret_cast<PFN_CMMQS_INITIALIZE>(CMMQS_GetProcAddress(CMMQS_ID_INITIALIZE));
  auto term = reinterpret_cast<PFN_CMMQS_TERMINATE>(CMMQS_GetProcAddress(CMMQS_ID_TERMINATE));
  EXPECT_EQ(init(), 1u);
  term();
  EXPECT_EQ(DllMain(nullptr, 1, nullptr), 1);

  auto zero2 = reinterpret_cast<ULONG (*)(ULONG_PTR, ULONG_PTR)>(CMMQS_GetProcAddress(13));
  auto zero1 = reinterpret_cast<ULONG (*)(ULONG_PTR)>(CMMQS_GetProcAddress(14));
  EXPECT_EQ(zero2(5, 6), 0u);
  EXPECT_EQ(zero1(5), 0u);
  // 0x7FFFFFFD is 2 ^ 0x7FFFFFFF, the encoded form of 2, and the answer is the same for null
  // arguments and for a filled-in request.
  auto unsupported = reinterpret_cast<PFN_CMMQS_ESCAPE>(CMMQS_GetProcAddress(CMMQS_ID_RESERVED_69));
  ULONG buffer[4] = {};
  EXPECT_EQ(unsupported(nullptr, 0, 0, nullptr, 0, nullptr), 0x7FFFFFFDu);
  EXPECT_EQ(unsupported(reinterpret_cast<CMM_CLIENT*>(buffer), CMMESC_GET_VERSION, 16, buffer, 16, buffer), 0x7FFFFFFDu);
}

TEST_F(Entry, TheLatestRegisteredDriverRoutinesAreCalled) {
  EXPECT_EQ(CMM_QueryDriverClientCount(nullptr), 0u) << "no routine yet";
  {
    // The count goes from 0 to 3 without an explicit registration here, so creating the double is
    // what registers its routines.
    halvicor_test::DriverDouble first;
    first.client_count = 3;
    EXPECT_EQ(CMM_QueryDriverClientCount(nullptr), 3u);
  }
  halvicor_test::DriverDouble second;
  second.client_count = 9;
  auto reg = reinterpret_cast<PFN_CMMQS_REGISTER_DRIVER_ROUTINES>(CMMQS_GetProcAddress(CMMQS_ID_REGISTER_DRIVER_ROUTINES));
  reg(nullptr);  // nothing to copy: the routines stay
  EXPECT_EQ(CMM_QueryDriverClientCount(nullptr), 9u);
}

TEST_F(Entry, Service91AnswersTheCopyRoutineOfTheLatestModeSet) {
  EXPECT_EQ(CMMQS_GetProcAddress(91), reinterpret_cast<PVOID>(&CMM_CopyMemory)) << "before any mode set";
  struct Case {
    ULONG flags;
    PFN_CMM_COPY_MEMORY routine;
  };
  // 0x50 combines 0x40 and 0x10 and still selects the plain SSE routine, so 0x40 takes precedence
  // over 0x10.
  for (Case c : {Case{0x40, &CMM_CopyMemorySse}, Case{0x50, &CMM_CopyMemorySse}, Case{0x10, &CMM_CopyMemorySsePrefetch},
                 Case{0x0, &CMM_CopyMemory}, Case{0x20, &CMM_CopyMemory}}) {
    CMM_SetCopyRoutine(c.flags);
    EXPECT_EQ(CMMQS_GetProcAddress(91), reinterpret_cast<PVOID>(c.routine)) << "flags " << c.flags;
  }
  // A kept answer still copies after another mode set.
  CMM_SetCopyRoutine(0x40);
  auto kept = reinterpret_cast<PFN_CMM_COPY_MEMORY>(CMMQS_GetProcAddress(91));
  CMM_SetCopyRoutine(0);
  // 700 is not a multiple of 16, so the copy also has a 12-byte tail to move. The pattern i * 7
  // repeats only after 256 bytes, which makes shifted blocks visible.
  std::vector<UCHAR> src(700), dst(700);
  for (std::size_t i = 0; i < src.size(); ++i) src[i] = static_cast<UCHAR>(i * 7);
  EXPECT_EQ(kept(dst.data(), src.data(), 700), dst.data());
  EXPECT_EQ(dst, src);
}

}  // namespace
