// The multimedia library's contract with the miniport: sizes, initialization from the adapter's
// description, the entry points, the memory negotiation and the interrupt layer's source indexes.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inc/mmlib.h"
#include "mmlib/mm_internal.h"
#include "mmlib/tests/mm_fixture.h"
#include "win/ke.h"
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

namespace {

using mmtest::Fake;

void Heard(PVOID, MM_CALLBACK_RECORD*) {}

class MmInit : public mmtest::MmFixture {
 protected:
  // The library started and its interrupt table built, with no video port (changes run directly).
  void Start() {
    ASSERT_EQ(Initialize(), 0u);
    mm->extension = nullptr;
    vMMInitInterruptClients(mm.get());
  }
  // A client of a source, registered as an outside driver does: its handle.
  ULONG Listen(ULONG source) {
    MM_INTERRUPT_REQUEST r = mmtest::InterruptRequest(MMINT_REGISTER, source, MMINT_KIND_DPC, Heard);
    EXPECT_EQ(ulMMInterruptControl(mm.get(), &r), 0u);
    EXPECT_EQ(r.result, MMINT_RESULT_DONE) << std::hex << source;
    return r.handle;
  }
  void Leave(ULONG source, ULONG handle) {
    MM_INTERRUPT_REQUEST r = mmtest::InterruptRequest(MMINT_UNREGISTER, source);
    r.handle = handle;
    EXPECT_EQ(ulMMInterruptControl(mm.get(), &r), 0u);
    EXPECT_EQ(r.result, MMINT_RESULT_DONE) << std::hex << source;
  }
};

TEST_F(MmInit, TakesTheDescriptionAlignsTheBuffersAndHandsOutItsEntries) {
  EXPECT_EQ(ulMMInitialize(&init, nullptr, 0, a.data(), b.data()), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  MP_MM_INIT shortInit = init;
  shortInit.ulSize = MP_MM_INIT_SIZE - 4;
  EXPECT_EQ(ulMMInitialize(&shortInit, mm.get(), 0, a.data(), b.data()), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  init.ulChipFamily = 54;
  R(82) = 0xE800;
  ASSERT_EQ(ulMMInitialize(&init, mm.get(), 0xFFFFFFFF, a.data() + 1, b.data()), 0u);  // the disable word is not read
  EXPECT_EQ(mm->extension, &extension);
  EXPECT_EQ(mm->registers, registers.data());
  EXPECT_EQ(mm->familyClass, 2u);
  EXPECT_EQ(mm->revision, 0x5A11u);  // the device id stands where the revision word would
  EXPECT_EQ(mm->osVersion, 0x510u);
  EXPECT_EQ(mm->attached, 1u);
  EXPECT_EQ(mm->cardFrameBufferBase, 0xE8000000u);  // register 82 x 0x10000
  EXPECT_EQ(mm->frameBufferSize, 32u << 20);         // as the miniport decodes the size register
  EXPECT_EQ(mm->configWord26, 0xE800);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(mm->bufferA) % 16, 0u);
  EXPECT_EQ(static_cast<PUCHAR>(mm->bufferA) + mm->bufferALength, a.data() + 1 + MM_BUFFER_A_BYTES);
  EXPECT_EQ(static_cast<PUCHAR>(mm->bufferB) + mm->bufferBLength, b.data() + MM_BUFFER_B_BYTES);
  PVOID entries[5] = {};
  vMMGetEntryPoints(&entries[0], &entries[1], &entries[2], nullptr, &entries[4]);
  for (int i : {0, 1, 2, 4}) EXPECT_NE(entries[i], nullptr) << i;
  EXPECT_EQ(entries[3], nullptr);  // a null slot is skipped
}

TEST_F(MmInit, OffBitsFromTheSwitchesTheAdapterAndTheDeviceList) {
  struct Case {
    const char* what;
    const char* value;  // a nonzero DWORD of the device key, or null
    ULONG secondary;
    USHORT deviceId;
    ULONG before;  // left from an earlier start
    ULONG set, clear;
  } cases[] = {
      {"DisableMMAll", "DisableMMAll", 0, 0x5A11, 0, MMF_ALL, 0},
      {"DisableMMKernelVPE", "DisableMMKernelVPE", 0, 0x5A11, 0, MMF_KERNEL_VPE, MMF_SNIFFER},
      {"DisableMMSnifferCode", "DisableMMSnifferCode", 0, 0x5A11, 0, MMF_SNIFFER, MMF_KERNEL_VPE},
      {"secondary adapter", nullptr, 1, 0x5A11, 0, MMF_SNIFFER | MMF_KERNEL_VPE, MMF_ALL},
      {"device without capture", nullptr, 0, 0x5A31, 0, MMF_DEVICE_LIST | MMF_CAPTURE, MMF_SNIFFER},
      {"an earlier start's bits go", nullptr, 0, 0x5A11, MMF_ALL | MMF_SNIFFER | MMF_KERNEL_VPE, 0,
       MMF_ALL | MMF_SNIFFER | MMF_KERNEL_VPE | MMF_DEVICE_LIST},
  };
  for (const Case& c : cases) {
    mmtest::ResetFake();
    vERecReset();
    Fake().devices[&extension] = mm.get();
    Fake().SetConfig(c.deviceId);
    Fake().SetDword("MMLIB\\OutDebugRegistry", 1);
    if (c.value) Fake().SetDword(c.value, 1);
    std::memset(mm.get(), 0, sizeof(MM_CONTEXT));
    mm->flags = c.before;
    init.ulSecondary = c.secondary;
    init.ulDeviceId = c.deviceId;
    ASSERT_EQ(Initialize(), 0u) << c.what;
    EXPECT_EQ(mm->flags & c.set, c.set) << c.what;
    EXPECT_EQ(mm->flags & c.clear, 0u) << c.what;
    EXPECT_EQ(Fake().Dword("MMLIB\\ROMMLibIsThisSecondaryAdapter"), c.secondary) << c.what;
  }
}

TEST_F(MmInit, DisableMMAllSwitchesEveryServiceOff) {
  Fake().SetDword("DisableMMAll", 1);
  ASSERT_EQ(Initialize(), 0u);
  MM_MEMORY_REQUEST r{MM_MEMORY_REQUEST_SIZE, MMMEM_LIST_REQUESTS, 0, nullptr};
  EXPECT_EQ(ulMMNegotiateMemory(nullptr, mm.get(), &r), 0u);
  EXPECT_EQ(r.ulCount, 0u);
  EXPECT_EQ(Fake().Bytes("ZEL WDM Configurations\\Hardware Detection"), std::vector<UCHAR>(4, 0));
  EXPECT_EQ(mm->lib.hardwarePresent, 0u);
  EXPECT_EQ(mm->lib.i2cMode, 0u);  // the I2C set-up never ran
  EXPECT_EQ(ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET) & MMF_ALL, MMF_ALL);
}

TEST_F(MmInit, AnAdapterThatDoesNotAnswerGetsNoSetUp) {
  Fake().config[26] = Fake().config[27] = 0;  // no register base in the configuration space
  ASSERT_EQ(Initialize(), 0u);
  EXPECT_FALSE(Fake().Has("ZEL WDM Configurations\\Hardware Info\\Hardware Table Length"));
  EXPECT_EQ(mm->lib.hardwareTableLength, 0u);
}

// The list the library asks for, under its switches.
std::vector<ULONG> ListIds(MM_CONTEXT* mm, MM_MEMORY_REQUEST* r) {
  *r = MM_MEMORY_REQUEST{MM_MEMORY_REQUEST_SIZE, MMMEM_LIST_REQUESTS, 0, nullptr};
  EXPECT_EQ(ulMMNegotiateMemory(nullptr, mm, r), 0u);
  std::vector<ULONG> ids;
  for (MM_MEMORY_ENTRY* e = r->pFirst; e; e = e->pNext) ids.push_back(e->ulRequestId);
  EXPECT_EQ(ids.size(), r->ulCount);
  return ids;
}

TEST_F(MmInit, TheRequestListFollowsTheSwitches) {
  struct Case {
    const char* what;
    std::vector<std::pair<const char*, ULONG>> values;
    std::vector<ULONG> ids;
  } cases[] = {
      // No VIP service yet: its set-up switches capture off (0x20), so the audio copy (id 3) is never asked for.
      {"defaults: no multimedia table", {}, {1, 2, 5}},
      {"video capture copy", {{"MMLIB\\EnableUseAGPMemcpyForVidCap", 1}}, {1, 2, 5, 4}},
      {"capture copy with the kernel path off", {{"MMLIB\\EnableUseAGPMemcpyForVidCap", 1}, {"DisableMMKernelVPE", 1}},
       {1, 2, 5}},
      {"no audio copy", {{"MMLIB\\EnableUseAGPMemcpyForSPDIF", 0}}, {1, 2, 5}},
      {"memory handler off", {{"MMLIB\\EnableUseMMLibMemHandler", 0}}, {}},
      {"a multimedia table: video-port surfaces",
       {{"ZEL WDM Configurations\\EnableVirtualTables", 1}, {"ZEL WDM Configurations\\Multimedia Table\\Virtual Multimedia Table Revision", 1}},
       {1, 2, 5, 6}},
  };
  for (const Case& c : cases) {
    mmtest::ResetFake();
    vERecReset();
    Fake().devices[&extension] = mm.get();
    Fake().SetConfig(0x5A11);
    for (auto& [name, value] : c.values) Fake().SetDword(name, value);
    Fake().SetBytes("ZEL WDM Configurations\\Multimedia Table\\Virtual Multimedia Table Data", {0x11, 0x19});
    std::memset(mm.get(), 0, sizeof(MM_CONTEXT));
    ASSERT_EQ(Initialize(), 0u) << c.what;
    MM_MEMORY_REQUEST r;
    EXPECT_EQ(ListIds(mm.get(), &r), c.ids) << c.what;
  }
}

TEST_F(MmInit, AcceptAlignsTheGrantsAndRefusesACountAboveTheList) {
  ASSERT_EQ(Initialize(), 0u);
  MM_MEMORY_REQUEST r;
  ASSERT_EQ(ListIds(mm.get(), &r), (std::vector<ULONG>{1, 2, 5}));
  EXPECT_EQ(r.pFirst->aucPreferences[0], 2);
  MM_MEMORY_ENTRY* test = r.pFirst->pNext->pNext;  // id 5
  test->pvLinear = reinterpret_cast<PVOID>(0x1004);
  test->ulLength = 100;
  test->ulKind = 1;
  r.ulFunction = MMMEM_ACCEPT;
  r.ulCount = 4;
  EXPECT_EQ(ulMMNegotiateMemory(nullptr, mm.get(), &r), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
  EXPECT_EQ(mm->lib.grants.transferTest, nullptr);  // nothing taken
  r.ulCount = 3;
  ASSERT_EQ(ulMMNegotiateMemory(nullptr, mm.get(), &r), 0u);
  EXPECT_EQ(mm->lib.grants.transferTest, reinterpret_cast<PVOID>(0x1010));
  EXPECT_EQ(mm->lib.grants.transferTestLength, 88u);
}

TEST_F(MmInit, SavesNestAndParkedRestoresNeedCapture) {
  ASSERT_NO_FATAL_FAILURE(Start());
  // Clients of group-0 bits 0x4 and 0x40 and of group-1 bits 0x1 and 0x2.
  for (ULONG source : {0x8000000u, 0x20001000u, 0x100u, 0x200u}) Listen(source);
  ASSERT_EQ(R(0x10), 0x44u);
  ASSERT_EQ(R(0x242), 0x3u);
  R(596) = 0x13;
  R(580) = 0x5;
  R(492) = 8;
  R(644) = 0x3333;
  struct Case {
    const char* what;
    ULONG windowMode;  // the video-port window's mode word (capture runs while nonzero)
    ULONG r596, r580;
  } cases[] = {{"capture stopped: the parked values stay off", 0, 0, 0x5}, {"capture runs", 1, 0x10, 0x5}};
  for (const Case& c : cases) {
    mm->lib.windows[0].modeFlags = c.windowMode;
    R(596) = 0x13;
    R(580) = 0x5;
    R(0x10) = 0x44;
    ulMMNotify(mm.get(), MMNOTIFY_BEFORE_DISPLAY_CHANGE);
    ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET);  // nested: the hook does not run again
    EXPECT_EQ(R(0x10), 0u) << c.what;
    EXPECT_EQ(R(0x242), 0u) << c.what;
    EXPECT_EQ(R(596), 0u) << c.what;
    R(580) = 0;
    ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
    EXPECT_EQ(R(0x10), 0u) << c.what;  // still one save open
    ulMMNotify(mm.get(), MMNOTIFY_AFTER_DISPLAY_CHANGE);
    EXPECT_EQ(R(0x10), 0x44u) << c.what;
    EXPECT_EQ(R(0x242), 0x3u) << c.what;
    EXPECT_EQ(R(596), c.r596) << c.what;
    EXPECT_EQ(R(580), c.windowMode ? 0x5u : 0u) << c.what;
  }
  // A source enabled by another part while the save is open (the miniport's time stamps, once the layer
  // started) outlives the restore, beside the saved ones.
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET);
  Listen(0x20000200);
  EXPECT_EQ(R(0x10), 0x40000000u);
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
  EXPECT_EQ(R(0x10), 0x40000044u);
  // A restore without a save changes nothing.
  R(0x10) = 0x99;
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
  EXPECT_EQ(R(0x10), 0x99u);
  EXPECT_EQ(mm->lib.saveDepth, 0u);
}

// A client that leaves between the save and the restore of a mode set takes its source with it: the
// restore gives back only the sources still served, so no status bit is left enabled that nobody
// acknowledges (the chip's line would stay raised, and no further interrupt of the adapter would come).
TEST_F(MmInit, ASourceWhoseClientLeftDuringTheModeSetStaysOff) {
  ASSERT_NO_FATAL_FAILURE(Start());
  const ULONG stays = Listen(0x8000000), leaves = Listen(0x20001000), leaves1 = Listen(0x200);
  Listen(0x100);
  ASSERT_EQ(R(0x10), 0x44u);
  ASSERT_EQ(R(0x242), 0x3u);
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET);
  Leave(0x20001000, leaves);
  Leave(0x200, leaves1);
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
  EXPECT_EQ(R(0x10), 0x4u) << "group-0 bit 0x40 lost its client";
  EXPECT_EQ(R(0x242), 0x1u) << "group-1 bit 0x2 lost its client";
  EXPECT_EQ(mm->activeMask[0], 0x4u);
  // The departed source's status is not taken for the adapter's; the one still served is acknowledged.
  R(0x11) = 0x44;
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_TRUE(bMMInterruptService(mm.get()));
  for (auto& set : mm->dpcListSet)
    for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
  KeLowerIrql(old);
  EXPECT_EQ(R(0x11), 0x4u) << "acknowledged: the served bit only";
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_POWER_DOWN);
  Leave(0x8000000, stays);
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_POWER_UP);
  EXPECT_EQ(R(0x10), 0u) << "the power path restores the same way";
}

// The catch-up's callbacks are DPC-time callbacks (the transfer completion takes a DPC-level lock): a
// restore at passive level runs them at DISPATCH_LEVEL, one at DISPATCH_LEVEL stays there.
void NoteKickIrql(PVOID context, MM_CALLBACK_RECORD*) { static_cast<std::vector<KIRQL>*>(context)->push_back(KeGetCurrentIrql()); }

// A transfer engine's client, registered as the engines register theirs.
void ListenToChannel0(MM_CONTEXT* mm, std::vector<KIRQL>* seen) {
  MM_INTERRUPT_SLOT_REQUEST r{};
  r.request = MMINT_REGISTER;
  r.sourceId = 0x20000001;
  r.kind = MMINT_KIND_DPC;
  r.callback = NoteKickIrql;
  r.context = seen;
  ASSERT_EQ(ulMMSlotControl(mm, &r), 0u);
  ASSERT_EQ(r.result, MMINT_RESULT_DONE);
}

// A mode set's restore catches up on what the engines finished while the save held the interrupts off
// (channel 0's completion, group-0 bit 0x1000), once; with nothing finished it completes nothing, so an
// engine still running keeps its transfer until its own interrupt.
TEST_F(MmInit, AModeSetsRestoreCatchesUpOnFinishedTransfersAtDpcLevel) {
  Start();
  std::vector<KIRQL> seen;
  ASSERT_NO_FATAL_FAILURE(ListenToChannel0(mm.get(), &seen));
  for (const KIRQL at : {static_cast<KIRQL>(PASSIVE_LEVEL), static_cast<KIRQL>(DISPATCH_LEVEL)}) {
    KIRQL old = PASSIVE_LEVEL;
    if (at != PASSIVE_LEVEL) KeRaiseIrql(at, &old);
    ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET);
    R(0x11) = 0x1000;  // the channel finishes meanwhile
    ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
    EXPECT_EQ(KeGetCurrentIrql(), at);
    R(0x11) = 0;
    if (at != PASSIVE_LEVEL) KeLowerIrql(old);
  }
  EXPECT_EQ(seen, (std::vector<KIRQL>{DISPATCH_LEVEL, DISPATCH_LEVEL}));
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_MODE_SET);
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_MODE_SET);
  EXPECT_EQ(seen.size(), 2u) << "nothing finished: nothing is completed";
}

// Power-down suspends the delivery and power-up turns it back on; the engines come back as after a mode
// set: a completion that came before the power went is caught up on, not lost to the re-registration.
TEST_F(MmInit, PowerDownSuspendsDeliveryAndPowerUpCatchesUpAsAModeSetDoes) {
  Start();
  std::vector<KIRQL> seen;
  ASSERT_NO_FATAL_FAILURE(ListenToChannel0(mm.get(), &seen));
  ASSERT_EQ(mm->deliveryOn, 1u);
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_POWER_DOWN);
  EXPECT_EQ(mm->deliveryOn, 0u);
  R(0x11) = 0x1000;
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_POWER_UP);
  R(0x11) = 0;
  EXPECT_EQ(mm->deliveryOn, 1u);
  EXPECT_EQ(seen.size(), 1u);
  ulMMNotify(mm.get(), MMNOTIFY_BEFORE_POWER_DOWN);
  ulMMNotify(mm.get(), MMNOTIFY_AFTER_POWER_UP);
  EXPECT_EQ(seen.size(), 1u) << "nothing finished: nothing is completed";
}

}  // namespace
