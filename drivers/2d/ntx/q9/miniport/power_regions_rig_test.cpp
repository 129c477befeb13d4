// The memory manager's regions across the adapter's power states on booted rigs: what a user had in video
// memory before a power-down is there after the power-up, on the AGP board of the default rig (saved
// through its PCI-GART) and on a pooled-GART board whose table the memory manager placed in the frame
// buffer, with a processor window smaller than the memory.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "hw/chip.h"
#include "hw/pc.h"
#include "machine/rig_library.h"
#include "mp_core.h"
#include "mp_display.h"
#include "mp_gart.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_booted_rig.h"

namespace {

using sim::nt::vp::Adapter;

constexpr ULONG kMB = 0x100000;

// A port whose frame-buffer mapping is refused above 16 MB: the processor's window is then smaller than the
// boards' memory (64 MB and more).
sim::nt::vp::PortOptions SmallWindow() {
  sim::nt::vp::PortOptions o;
  o.refuse_mapping = [](ULONGLONG, ULONG length, bool io) { return !io && length > 16 * kMB; };
  return o;
}

// The first head of the rig's board 0 (the head that owns the chip) and its chip.
struct Head {
  Adapter* adapter = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
  sim::hw::Chip* chip = nullptr;
};
Head FirstHead(mp_test::BootedRig& rig) {
  Adapter* a = rig.adapter(0);
  return a ? Head{a, static_cast<PHW_DEVICE_EXTENSION>(a->extension()), rig.chip(0)} : Head{};
}

using mp_test::Send;

// The memory manager's hand-over of the pooled GART's table as it makes it on a standard-format chip: a
// surface of the size the query names in the visible frame buffer, at `offset`, named by the kernel and bus
// addresses of the layout's frame-buffer descriptor.
bool HandOverTableInFrameBuffer(mp_test::BootedRig& rig, Adapter* a, ULONG offset) {
  MP_PCIGART_INFO info{};
  if (Send(rig, a, IOCTL_MP_QUERY_PCIGART_INFO, nullptr, 0, &info, sizeof info) != NO_ERROR) return false;
  MP_MEMORY_LAYOUT layout{};
  if (Send(rig, a, IOCTL_MP_QUERY_MEMORY_LAYOUT, nullptr, 0, &layout, sizeof layout) != NO_ERROR) return false;
  const MP_MEMORY_BLOCK& fb = layout.aBlocks[MP_MEMORY_KIND_FRAME_BUFFER];
  if (!info.ulTableBytes || offset + info.ulTableBytes > fb.ulLength) return false;
  const ULONGLONG bus = (ULONGLONG{fb.ulBusAddressHigh} << 32 | fb.ulBusAddressLow) + offset;
  MP_PCIGART_INFO setup{0, 0, static_cast<UCHAR*>(fb.pvKernelAddress) + offset, static_cast<ULONG>(bus),
                        static_cast<ULONG>(bus >> 32)};
  return Send(rig, a, IOCTL_MP_SETUP_PCIGART, &setup, sizeof setup, nullptr, 0) == NO_ERROR;
}

struct Pattern {
  ULONG offset, length;
  std::vector<UCHAR> bytes;
};

// Fills each region of the list with its own pattern through the chip's memory (the window does not reach
// all of it) and keeps what was written.
std::vector<Pattern> Fill(sim::hw::Chip& chip, const std::vector<MP_REGION_SAVE_ENTRY>& entries) {
  auto fb = chip.frame_buffer();
  std::vector<Pattern> out;
  for (const MP_REGION_SAVE_ENTRY& e : entries) {
    Pattern p{e.ulOffset, e.ulLength, std::vector<UCHAR>(e.ulLength)};
    for (ULONG i = 0; i < e.ulLength; ++i) p.bytes[i] = static_cast<UCHAR>(i * 31 + e.ulOffset / 4096 + 1);
    std::memcpy(fb.data() + e.ulOffset, p.bytes.data(), e.ulLength);
    out.push_back(std::move(p));
  }
  return out;
}

// The regions a memory manager lists: one the engine saves from past the processor's window and longer than
// one transfer of the copy engine, one inside the window, and 300 small ones the processor saves.
std::vector<MP_REGION_SAVE_ENTRY> ManyRegions(ULONG* gartTotal) {
  std::vector<MP_REGION_SAVE_ENTRY> entries{{0, 20 * kMB + 0x800, 3 * kMB + 100, 1, nullptr, 0},
                                            {0, 0x30000, 6000, 1, nullptr, 0}};
  for (ULONG i = 0; i < 300; ++i) entries.push_back({0, kMB + i * 0x1000, 64, 0, nullptr, 0});
  *gartTotal = entries[0].ulLength + entries[1].ulLength;
  return entries;
}

}  // namespace

// On the default rig's AGP board and on a pooled-GART board whose table lies in the frame buffer (where the
// memory manager places it): the regions come back byte for byte after off and on, and after off, hibernate
// and on (the second power-down finds the memory emptied and keeps the first save). The saved copies and the
// block are given back; on the pooled board the entries of the memory manager's own segment are in the table
// again after the power-up.
TEST(PowerRegions, RegionsComeBackWholeAfterEachPowerSequence) {
  struct Case {
    const char* what;
    const char* rig;
    bool pooled;
    std::vector<ULONG> states;
  } cases[] = {
      {"AGP board, off then on", "default", false, {VideoPowerOff, VideoPowerOn}},
      {"AGP board, off, hibernate, on", "default", false, {VideoPowerOff, VideoPowerHibernate, VideoPowerOn}},
      {"pooled GART, table in the frame buffer, off then on", "laptop", true, {VideoPowerOff, VideoPowerOn}},
      {"pooled GART, off, hibernate, on", "laptop", true, {VideoPowerOff, VideoPowerHibernate, VideoPowerOn}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sim::hw::RigDesc desc = sim::machine::ResolveRig(c.rig);
    if (c.pooled) desc.boards[0].set_caps[2] |= 0x4;  // the board offers the pooled GART
    mp_test::BootedRig rig(desc, {}, SmallWindow());
    ASSERT_EQ(rig.entry, STATUS_SUCCESS);
    const Head h = FirstHead(rig);
    ASSERT_NE(h.ext, nullptr);
    PHW_DEVICE_EXTENSION e = h.ext;
    ASSERT_EQ(e->ulMappedFrameBufferLength, 16 * kMB);
    ASSERT_GE(e->ulMemorySize, 64 * kMB) << "the window is smaller than the memory";
    ASSERT_EQ((e->ulStatusFlags & MP_STATUS_POOLED_GART) != 0, c.pooled);

    MP_MEMORY_BLOCK segment{};
    ULONG tableIndex = 0;
    constexpr ULONG kTableOffset = 12 * kMB;
    if (c.pooled) {
      ASSERT_TRUE(HandOverTableInFrameBuffer(rig, h.adapter, kTableOffset));
      const MP_VIDEO_MEMORY_REQUEST r{MP_VIDEO_MEMORY_GART_CACHEABLE, 2 * 4096, 0, 0};
      ASSERT_EQ(Send(rig, h.adapter, IOCTL_MP_ALLOC_VIDEO_MEMORY, &r, sizeof r, &segment, sizeof segment), NO_ERROR);
      tableIndex = (segment.ulChipAddress - e->pShared->PooledGart.ulApertureBase) / 4096;
    }
    auto tableEntry = [&](ULONG index) {
      ULONG v = 0;
      std::memcpy(&v, h.chip->frame_buffer().data() + kTableOffset + 4 * index, 4);
      return v;
    };
    std::vector<ULONG> segmentEntries;
    if (c.pooled)
      for (ULONG i = 0; i < 2; ++i) {
        segmentEntries.push_back(tableEntry(tableIndex + i));
        ASSERT_NE(segmentEntries.back(), 0u) << "entered in the table in the frame buffer";
      }

    ULONG total = 0;
    std::vector<MP_REGION_SAVE_ENTRY> entries = ManyRegions(&total);
    MP_REGION_SAVE_LIST list{MP_REGION_SAVE_LIST_SIZE, static_cast<ULONG>(entries.size()), entries.data(), total, 0,
                             nullptr};
    e->pShared->pvRegionSaveList = &list;  // where the memory manager keeps its list
    const std::vector<Pattern> before = Fill(*h.chip, entries);

    for (ULONG state : c.states) {
      ASSERT_EQ(rig.port.set_power(h.adapter, DISPLAY_ADAPTER_HW_ID, state), NO_ERROR) << state;
      if (state != VideoPowerOn) EXPECT_EQ(h.chip->frame_buffer()[20 * kMB + 0x801], 0u) << "the memory lost its content";
    }
    auto fb = h.chip->frame_buffer();
    for (std::size_t i = 0; i < before.size(); ++i) {
      const Pattern& p = before[i];
      EXPECT_EQ(std::memcmp(fb.data() + p.offset, p.bytes.data(), p.length), 0) << "region " << i;
    }
    EXPECT_EQ(list.pSavedBlock, nullptr) << "the block is given back";
    for (const MP_REGION_SAVE_ENTRY& r : entries) EXPECT_EQ(r.pvPoolCopy, nullptr);
    if (c.pooled)
      for (ULONG i = 0; i < 2; ++i) EXPECT_EQ(tableEntry(tableIndex + i), segmentEntries[i]) << "segment page " << i;
    e->pShared->pvRegionSaveList = nullptr;
  }
}

// "DisableDMA" leaves the board without a PCI-GART table, so nothing can be saved through the engine: a
// region the memory manager marked for the engine that the processor reaches is saved by the processor.
TEST(PowerRegions, WithoutTheEngineARegionInsideTheWindowIsSavedByTheProcessor) {
  sim::hw::RigDesc desc = sim::machine::ResolveRig("default");
  desc.boards[0].registry.emplace_back("DisableDMA", 1);
  mp_test::BootedRig rig(desc, {}, SmallWindow());
  ASSERT_EQ(rig.entry, STATUS_SUCCESS);
  const Head h = FirstHead(rig);
  ASSERT_NE(h.ext, nullptr);
  ASSERT_TRUE(h.ext->FeatureFlags.ulDisable0 & MPF0_DISABLE_DMA);
  std::vector<MP_REGION_SAVE_ENTRY> entries{{0, 0x30000, 6000, 1, nullptr, 0}, {0, 2 * kMB, 4096, 1, nullptr, 0},
                                            {0, kMB, 64, 0, nullptr, 0}};
  MP_REGION_SAVE_LIST list{MP_REGION_SAVE_LIST_SIZE, static_cast<ULONG>(entries.size()), entries.data(), 6000 + 4096,
                           0, nullptr};
  h.ext->pShared->pvRegionSaveList = &list;
  const std::vector<Pattern> before = Fill(*h.chip, entries);
  for (ULONG state : {VideoPowerOff, VideoPowerOn})
    ASSERT_EQ(rig.port.set_power(h.adapter, DISPLAY_ADAPTER_HW_ID, state), NO_ERROR) << state;
  auto fb = h.chip->frame_buffer();
  for (std::size_t i = 0; i < before.size(); ++i)
    EXPECT_EQ(std::memcmp(fb.data() + before[i].offset, before[i].bytes.data(), before[i].length), 0) << "region " << i;
  for (const MP_REGION_SAVE_ENTRY& r : entries) EXPECT_EQ(r.pvPoolCopy, nullptr) << "the copies are given back";
  h.ext->pShared->pvRegionSaveList = nullptr;
}

// The laptop rig's board drives two heads from one function; the second head (made by the port's secondary
// display) shares the chip. A system power-off and on, which the port sends to both heads, brings the regions
// back: only the head that owns the chip saves, powers down and up.
TEST(PowerRegions, OnlyTheHeadThatOwnsTheChipRunsItsPowerSequence) {
  mp_test::BootedRig rig(sim::machine::ResolveRig("laptop"));
  ASSERT_EQ(rig.entry, STATUS_SUCCESS);
  const Head h = FirstHead(rig);
  ASSERT_NE(h.ext, nullptr);
  Adapter* second = nullptr;
  for (Adapter* a : rig.port.adapters())
    if (a->secondary()) second = a;
  ASSERT_NE(second, nullptr) << "the second head";
  auto* e2 = static_cast<PHW_DEVICE_EXTENSION>(second->extension());

  std::vector<MP_REGION_SAVE_ENTRY> entries{{0, 0x30000, 6000, 0, nullptr, 0}, {0, 0x50000, 100, 0, nullptr, 0}};
  MP_REGION_SAVE_LIST list{MP_REGION_SAVE_LIST_SIZE, 2, entries.data(), 0, 0, nullptr};
  h.ext->pShared->pvRegionSaveList = &list;
  const std::vector<Pattern> before = Fill(*h.chip, entries);

  ASSERT_EQ(rig.port.system_power(VideoPowerOff), NO_ERROR);
  EXPECT_EQ(h.ext->ulPowerState, ULONG{VideoPowerOff});
  EXPECT_EQ(e2->ulPowerState, ULONG{VideoPowerOn}) << "the second head left the chip's state alone";
  ASSERT_EQ(rig.port.system_power(VideoPowerOn), NO_ERROR);
  auto fb = h.chip->frame_buffer();
  for (const Pattern& p : before) EXPECT_EQ(std::memcmp(fb.data() + p.offset, p.bytes.data(), p.length), 0) << p.offset;
  for (const MP_REGION_SAVE_ENTRY& r : entries) EXPECT_EQ(r.pvPoolCopy, nullptr);
  EXPECT_EQ(h.ext->ulPowerState, ULONG{VideoPowerOn});
  h.ext->pShared->pvRegionSaveList = nullptr;
}

// A user buffer the memory manager locked into the pooled GART (the table again in the frame buffer) keeps
// its entries across off and on while it stays locked, as the memory manager's own segments do. Once
// unlocked, a power-up enters nothing of it again.
TEST(PowerRegions, LockedBufferKeepsItsPooledGartEntries) {
  sim::hw::RigDesc desc = sim::machine::ResolveRig("laptop");
  desc.boards[0].set_caps[2] |= 0x4;  // the board offers the pooled GART
  mp_test::BootedRig rig(desc, {}, SmallWindow());
  ASSERT_EQ(rig.entry, STATUS_SUCCESS);
  const Head h = FirstHead(rig);
  ASSERT_NE(h.ext, nullptr);
  ASSERT_TRUE(h.ext->ulStatusFlags & MP_STATUS_POOLED_GART);
  constexpr ULONG kTableOffset = 12 * kMB;
  ASSERT_TRUE(HandOverTableInFrameBuffer(rig, h.adapter, kTableOffset));
  const MP_POOLED_GART_TABLE& t = h.ext->pShared->PooledGart;
  auto tableEntry = [&](ULONG index) {
    ULONG v = 0;
    std::memcpy(&v, h.chip->frame_buffer().data() + kTableOffset + 4 * index, 4);
    return v;
  };

  sim::nt::Kernel& k = rig.machine.kernel();
  const std::uint32_t pid = k.processes().create("TOOL.EXE", 0);
  sim::nt::ProcessScope in(pid);
  auto* buffer = static_cast<PUCHAR>(k.phys().user().allocate(pid, 3 * 4096));
  ASSERT_NE(buffer, nullptr);
  for (ULONG i = 0; i < 3 * 4096; ++i) buffer[i] = static_cast<UCHAR>(i * 13 + 5);
  // Where the memory manager places its locked ranges: a free run of the cacheable pool.
  const ULONG chip = h.ext->pShared->Pools[0].ulChipAddress + 8 * 4096;
  const ULONG first = (chip - t.ulApertureBase) / 4096;
  MP_LOCK_GART_REQUEST lock{buffer, nullptr, 0, 3 * 4096, 0x2, 0, chip};
  MP_LOCK_GART_REPLY reply{};
  ASSERT_EQ(Send(rig, h.adapter, IOCTL_MP_LOCK_GART_MEMORY, &lock, sizeof lock, &reply, sizeof reply), NO_ERROR);
  ASSERT_EQ(reply.ulForm, 2u);
  std::vector<ULONG> entered;
  for (ULONG i = 0; i < 3; ++i) {
    entered.push_back(tableEntry(first + i));
    ASSERT_NE(entered.back(), 0u) << "page " << i << " entered";
  }

  for (ULONG state : {VideoPowerOff, VideoPowerOn})
    ASSERT_EQ(rig.port.set_power(h.adapter, DISPLAY_ADAPTER_HW_ID, state), NO_ERROR) << state;
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(tableEntry(first + i), entered[i]) << "page " << i << " after the power-up";

  MP_UNLOCK_GART_REQUEST unlock{reply.pvMdl, 0};
  ASSERT_EQ(Send(rig, h.adapter, IOCTL_MP_UNLOCK_GART_MEMORY, &unlock, sizeof unlock, nullptr, 0), NO_ERROR);
  for (ULONG state : {VideoPowerOff, VideoPowerOn})
    ASSERT_EQ(rig.port.set_power(h.adapter, DISPLAY_ADAPTER_HW_ID, state), NO_ERROR) << state;
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(tableEntry(first + i), 0u) << "an unlocked page is not entered again";
}
