// The library's transfers on the booted default rig, with the chip's own bus-master engines: a pitched
// rectangle of the frame buffer lands line by line in scattered pages of system memory, the completion
// comes through the interrupt, and the next queued transfer follows.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "hw/bus_master.h"
#include "hw/chip.h"
#include "inc/mmlib.h"
#include "machine/hw_machine_view.h"
#include "machine/machine.h"
#include "mmlib/mm_seams.h"
#include "mp_core.h"
#include "nt/videoport/video_port.h"
#include "mmlib/tests/mm_test_kit.h"
#include "tests/mp_booted_rig.h"
#include "win/mm.h"

namespace {

using Booted = mp_test::BootedRig;

std::vector<ULONG>& Completed() {
  static std::vector<ULONG> ids;
  return ids;
}
void OnDone(PVOID, PULONG id) { Completed().push_back(*id); }

class MmTransferRig : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { rig = new Booted; }
  static void TearDownTestSuite() {
    delete rig;
    rig = nullptr;
  }
  static inline Booted* rig = nullptr;
};

TEST_F(MmTransferRig, PitchedFrameBufferLinesLandInScatteredPagesInOrder) {
  ASSERT_EQ(rig->entry, STATUS_SUCCESS);
  Completed().clear();  // a repeated run starts from no completions
  // The first adapter whose library found its chip.
  MM_CONTEXT* mm = nullptr;
  for (sim::nt::vp::Adapter* a : rig->port.adapters()) {
    auto* ext = static_cast<PHW_DEVICE_EXTENSION>(a->extension());
    auto* candidate = ext ? static_cast<MM_CONTEXT*>(ext->pMmContext) : nullptr;
    if (candidate && candidate->attached) {
      mm = candidate;
      break;
    }
  }
  ASSERT_NE(mm, nullptr);
  // The chip behind that adapter's register window.
  sim::hw::Chip* found = nullptr;
  const auto window = static_cast<std::uint64_t>(MmGetPhysicalAddress(mm->registers).QuadPart);
  for (std::size_t i = 0; i < rig->machine.pc().chip_count(); ++i)
    if (rig->machine.pc().chip(i).function(0).bar_base(2) == window) found = &rig->machine.pc().chip(i);
  ASSERT_NE(found, nullptr);
  sim::hw::Chip& chip = *found;

  // Five lines of 1,000 bytes, 2,048 apart in the frame buffer, for 1,300 apart in system memory (the
  // fourth line crosses a page there); then a second transfer of one plain 6,000-byte piece.
  constexpr ULONG kFbOffset = 0x300000, kLine = 1000, kFbPitch = 2048, kSysPitch = 1300, kLines = 5;
  auto fb = chip.frame_buffer();
  for (ULONG i = 0; i < 5 * kFbPitch + 6000; ++i) fb[kFbOffset + i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  PMDL mdl = MmAllocatePagesForMdl(mmtest::Pa(0), mmtest::Pa(0xFFFFFFFF), mmtest::Pa(0), 4 * 4096);
  ASSERT_NE(mdl, nullptr);
  auto* sys = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority));
  ASSERT_NE(sys, nullptr);
  PMDL second = MmAllocatePagesForMdl(mmtest::Pa(0), mmtest::Pa(0xFFFFFFFF), mmtest::Pa(0), 2 * 4096);
  ASSERT_NE(second, nullptr);
  auto* sys2 = static_cast<UCHAR*>(MmGetSystemAddressForMdlSafe(second, NormalPagePriority));
  ASSERT_NE(sys2, nullptr);
  std::memset(sys, 0xEE, 4 * 4096);

  MM_TRANSFER_REQUEST r{};
  r.request = MMXFER_QUEUE;
  r.kind = MMXFER_KIND_FB_TO_SYSTEM;
  r.mode = MMXFER_MODE_DEFAULT | MMXFER_MODE_FIRST_PITCHED | MMXFER_MODE_SECOND_PITCHED;
  r.completion = OnDone;
  r.addressA = kFbOffset;
  r.mdl = mdl;
  r.byteCount = kLine * kLines;
  r.lineLength = kLine;
  r.firstPitch = kFbPitch;
  r.secondPitch = kSysPitch;
  ASSERT_EQ(mmlib::ulMMTransfer(mm, &r), 0u);
  ASSERT_EQ(r.result, MMXFER_RESULT_DONE);
  MM_TRANSFER_REQUEST plain{};
  plain.request = MMXFER_QUEUE;
  plain.kind = MMXFER_KIND_FB_TO_SYSTEM;
  plain.mode = MMXFER_MODE_DEFAULT;
  plain.completion = OnDone;
  plain.addressA = kFbOffset + 5 * kFbPitch;
  plain.mdl = second;
  plain.byteCount = 6000;
  ASSERT_EQ(mmlib::ulMMTransfer(mm, &plain), 0u);
  ASSERT_EQ(plain.result, MMXFER_RESULT_DONE);

  mmtest::RunFor(10'000);
  EXPECT_EQ(Completed(), (std::vector<ULONG>{r.id, plain.id}));
  for (ULONG k = 0; k < kLines; ++k)
    EXPECT_EQ(std::memcmp(sys + k * kSysPitch, &fb[kFbOffset + k * kFbPitch], kLine), 0) << "line " << k;
  EXPECT_EQ(sys[kLine], 0xEE);  // between the lines nothing is written
  EXPECT_EQ(sys[kSysPitch - 1], 0xEE);
  EXPECT_EQ(std::memcmp(sys2, &fb[kFbOffset + 5 * kFbPitch], 6000), 0);
  EXPECT_EQ(chip.bus_master().counters().unmapped, 0u);

  MmUnmapLockedPages(sys, mdl);
  MmFreePagesFromMdl(mdl);
  ExFreePool(mdl);
  MmUnmapLockedPages(sys2, second);
  MmFreePagesFromMdl(second);
  ExFreePool(second);
}

// The miniport is linked into the test, so its driver-wide data outlives a rig: a rig booted after
// another must start the driver over an adapter table of its own adapters only. Rows left from the
// earlier rig would name freed device extensions, and linking a chip's functions would write through
// one of them.
TEST_F(MmTransferRig, ARigBootedAfterAnotherStartsTheDriverOverItsOwnAdapters) {
  delete rig;
  rig = new Booted;
  ASSERT_EQ(rig->entry, STATUS_SUCCESS);
  std::vector<PHW_DEVICE_EXTENSION> live;
  for (sim::nt::vp::Adapter* a : rig->port.adapters())
    if (a->extension()) live.push_back(static_cast<PHW_DEVICE_EXTENSION>(a->extension()));
  ASSERT_FALSE(live.empty());
  std::vector<PHW_DEVICE_EXTENSION> rows;
  for (const MP_ADAPTER_ENTRY& row : g_MPDriver.aAdapters)
    if (row.lBus != -1) rows.push_back(row.pExtension);
  std::sort(live.begin(), live.end());
  std::sort(rows.begin(), rows.end());
  EXPECT_EQ(rows, live) << "the table names exactly this rig's adapters";
  for (PHW_DEVICE_EXTENSION e : live) {
    if (e->pPartner) {
      EXPECT_TRUE(std::binary_search(live.begin(), live.end(), e->pPartner)) << "a partner of this rig";
    }
  }
}

}  // namespace
