// The multimedia library's contract with the miniport: sizes, initialization from the adapter's
// description, the entry points, the memory negotiation and the interrupt layer's source indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inc/mmlib.h"
#include "win/status.h"

namespace {

TEST(MmLibrary, SizesAndClientCount) {
  MM_SIZES s{};
  s.ulSize = MM_SIZES_SIZE;
  vMMGetSizes(&s);
  EXPECT_EQ(s.ulContextBytes, sizeof(MM_CONTEXT));
  EXPECT_EQ(s.ulBufferA, 160016u);
  EXPECT_EQ(s.ulBufferB, 80016u);
  EXPECT_EQ(s.ulGartBytes, 0x400000u);
  EXPECT_EQ(s.ulSpareBytes, 0x400000u);
  vMMGetSizes(nullptr);  // ignored
  EXPECT_EQ(ulMMGetInterruptClientCount(), 59u);
}

TEST(MmLibrary, SourceIndexes) {
  struct Case {
    ULONG source, index;
  } cases[] = {
      {0x1, 0},          {0x10000000, 28},  {0x20000001, 29},  {0x20000200, 38}, {0x40000001, 58},
      {0x40000002, 60},  // past the last slot
      {0x0, 60},         {0x20000000, 60},  // no source bit
      {0x3, 60},         // two source bits
      {0x60000001, 60},  // group 3 does not exist
  };
  for (const Case& c : cases) EXPECT_EQ(ulMMSourceToClientIndex(c.source), c.index) << std::hex << c.source;
}

TEST(MmLibrary, InitializeTakesTheDescriptionAndAlignsTheBuffers) {
  std::vector<UCHAR> context(sizeof(MM_CONTEXT), 0xCC);
  std::memset(context.data(), 0, context.size());
  auto* mm = reinterpret_cast<MM_CONTEXT*>(context.data());
  std::vector<UCHAR> a(MM_BUFFER_A_BYTES + 16), b(MM_BUFFER_B_BYTES + 16);
  int registers = 0, extension = 0;
  MP_MM_INIT init{};
  init.ulSize = MP_MM_INIT_SIZE;
  init.pvExtension = &extension;
  init.pvRegisters = &registers;
  init.ulChipFamily = 54;
  init.ulDeviceId = 0x5A01;
  init.ulSecondary = 1;
  init.ulOsVersion = 0x510;

  EXPECT_EQ(ulMMInitialize(&init, nullptr, 0, a.data(), b.data()), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  MP_MM_INIT shortInit = init;
  shortInit.ulSize = MP_MM_INIT_SIZE - 4;
  EXPECT_EQ(ulMMInitialize(&shortInit, mm, 0, a.data(), b.data()), static_cast<ULONG>(ERROR_INVALID_PARAMETER));

  ASSERT_EQ(ulMMInitialize(&init, mm, 0, a.data() + 1, b.data()), 0u);
  EXPECT_EQ(mm->extension, &extension);
  EXPECT_EQ(mm->registers, &registers);
  EXPECT_EQ(mm->familyClass, 2u);
  EXPECT_EQ(mm->deviceId, 0x5A01);
  EXPECT_EQ(mm->osVersion, 0x510u);
  EXPECT_EQ(mm->attached, 1u);
  EXPECT_EQ(mm->flags & (MMF_SNIFFER | MMF_KERNEL_VPE), MMF_SNIFFER | MMF_KERNEL_VPE);  // a secondary adapter
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(mm->bufferA) % 16, 0u);
  EXPECT_EQ(static_cast<PUCHAR>(mm->bufferA) + mm->bufferALength, a.data() + 1 + MM_BUFFER_A_BYTES);
  EXPECT_EQ(static_cast<PUCHAR>(mm->bufferB) + mm->bufferBLength, b.data() + MM_BUFFER_B_BYTES);

  PVOID entries[5] = {};
  vMMGetEntryPoints(&entries[0], &entries[1], &entries[2], nullptr, &entries[4]);
  for (int i : {0, 1, 2, 4}) EXPECT_NE(entries[i], nullptr) << i;
  EXPECT_EQ(entries[3], nullptr);  // a null slot is skipped

  // Entries of a library whose services are not there yet answer as absent ones.
  auto query = reinterpret_cast<PFN_MM_QUERY_INTERFACE>(entries[0]);
  int record = 0;
  EXPECT_EQ(query(mm, &record), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  auto child = reinterpret_cast<PFN_MM_CHILD_DESCRIPTOR>(entries[2]);
  EXPECT_EQ(child(mm, nullptr, nullptr, nullptr, nullptr, nullptr), static_cast<ULONG>(ERROR_NO_MORE_DEVICES));
  auto interrupt = reinterpret_cast<PFN_MM_INTERRUPT>(entries[1]);
  EXPECT_FALSE(interrupt(mm));
  auto request = reinterpret_cast<PFN_MM_PRIVATE_REQUEST>(entries[4]);
  EXPECT_EQ(request(mm, 0x23212C, &record), 0xFFFFFFFFu);  // refused, never an error code of another family
  PVOID notifyEntry = nullptr;
  vMMGetEntryPoints(nullptr, nullptr, nullptr, &notifyEntry, nullptr);
  auto notify = reinterpret_cast<PFN_MM_NOTIFY>(notifyEntry);
  EXPECT_EQ(notify(mm, MMNOTIFY_BEFORE_MODE_SET), MMF_NO_MM_TABLE);  // the off bits that stop the forwarding
  mm->flags |= MMF_ALL;
  EXPECT_EQ(notify(mm, MMNOTIFY_AFTER_MODE_SET), MMF_ALL | MMF_NO_MM_TABLE);
}

TEST(MmLibrary, InitializeDecidesTheOffBitsAfresh) {
  struct Case {
    const char* what;
    ULONG secondary;
    ULONG before;  // what the context held from an earlier start
    ULONG flags;
  } cases[] = {
      {"primary", 0, 0, MMF_NO_MM_TABLE},
      {"secondary: no detection, no kernel capture path", 1, 0, MMF_SNIFFER | MMF_KERNEL_VPE | MMF_NO_MM_TABLE},
      {"an earlier start's bits do not stay", 0, MMF_ALL | MMF_SNIFFER | MMF_KERNEL_VPE, MMF_NO_MM_TABLE},
  };
  for (const Case& c : cases) {
    MM_CONTEXT mm{};
    mm.flags = c.before;
    std::vector<UCHAR> a(MM_BUFFER_A_BYTES), b(MM_BUFFER_B_BYTES);
    int extension = 0;
    MP_MM_INIT init{};
    init.ulSize = MP_MM_INIT_SIZE;
    init.pvExtension = &extension;
    init.ulSecondary = c.secondary;
    ASSERT_EQ(ulMMInitialize(&init, &mm, 0, a.data(), b.data()), 0u) << c.what;
    EXPECT_EQ(mm.flags, c.flags) << c.what;
    EXPECT_EQ(mm.attached, 0u) << c.what;  // no register window: the hardware is never touched
  }
}

TEST(MmLibrary, NegotiationChecksItsRecord) {
  MM_CONTEXT mm{};
  MM_MEMORY_REQUEST r{MM_MEMORY_REQUEST_SIZE, MMMEM_LIST_REQUESTS, 99, nullptr};
  EXPECT_EQ(ulMMNegotiateMemory(nullptr, &mm, &r), 0u);
  EXPECT_EQ(r.ulCount, 0u);
  r.ulFunction = MMMEM_ACCEPT;
  r.ulCount = 1;  // more than listed
  EXPECT_EQ(ulMMNegotiateMemory(nullptr, &mm, &r), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  r.ulCount = 0;
  EXPECT_EQ(ulMMNegotiateMemory(nullptr, &mm, &r), 0u);
  r.ulFunction = 9;
  EXPECT_EQ(ulMMNegotiateMemory(nullptr, &mm, &r), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  r.ulFunction = MMMEM_NOP;
  r.ulSize = 12;
  EXPECT_EQ(ulMMNegotiateMemory(nullptr, &mm, &r), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(ulMMNegotiateMemory(nullptr, nullptr, &r), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

}  // namespace
