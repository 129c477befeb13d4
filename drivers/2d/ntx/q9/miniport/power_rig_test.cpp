// The adapter's power sequence on a booted rig: the port puts the chip in D3 after a power-down and
// back in D0 before the power-up; the miniport posts it again and brings back what D3 lost.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "hw/chip.h"
#include "hw/scanout.h"
#include "mp_display.h"
#include "mp_gart.h"
#include "mp_registers.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"

namespace {

using sim::nt::vp::Adapter;

class PowerRig : public ::testing::Test {
 protected:
  explicit PowerRig(sim::hw::BoardDesc board = mp_test::Board("zel-s1", 1, 0, true)) {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    rig.boards.push_back(std::move(board));
    booted = std::make_unique<mp_test::Rig>(rig);
    port = booted->port.get();
    EXPECT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    adapter = port->find_adapter(0);
    EXPECT_TRUE(adapter && adapter->find_status() == NO_ERROR);
    EXPECT_TRUE(port->initialize(adapter));
    ext = static_cast<PHW_DEVICE_EXTENSION>(adapter->extension());
  }
  ~PowerRig() override {
    vMPResetDriverState();  // while the kernel is up
    booted.reset();
  }
  sim::hw::Chip& Chip() { return booted->machine->pc().chip(0); }

  sim::hw::RigDesc rig;
  std::unique_ptr<mp_test::Rig> booted;
  sim::nt::vp::VideoPort* port = nullptr;
  Adapter* adapter = nullptr;
  PHW_DEVICE_EXTENSION ext = nullptr;
};

TEST_F(PowerRig, OffThenOnPostsTheChipAgainAndRestoresTheSavedRegions) {
  ASSERT_NE(ext, nullptr);
  // The memory manager's list: one region the processor saves.
  MP_REGION_SAVE_ENTRY entry{0, 0x10000, 4096, 0, nullptr, 0};
  MP_REGION_SAVE_LIST list{MP_REGION_SAVE_LIST_SIZE, 1, &entry, 0, 0, nullptr};
  ext->pShared->pvRegionSaveList = &list;
  auto fb = Chip().frame_buffer();
  for (ULONG i = 0; i < 4096; ++i) fb[0x10000 + i] = static_cast<UCHAR>(i * 7 + 1);
  std::vector<UCHAR> before(fb.begin() + 0x10000, fb.begin() + 0x11000);
  vMPWriteRegister(ext, 4, 0x1234ABCD);  // a scratch register the library keeps across the power-down

  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOff), NO_ERROR);
  EXPECT_TRUE(Chip().in_d3());
  EXPECT_EQ(Chip().peek(4), 0u) << "D3 put the registers back to power-on";
  EXPECT_EQ(fb[0x10000], 0u) << "off: the memory lost its content";
  EXPECT_EQ(sim::hw::RenderOutput(Chip(), sim::hw::Output::Crt).judgement, sim::hw::Judgement::NoSignal);
  EXPECT_NE(entry.pvPoolCopy, nullptr);

  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
  EXPECT_FALSE(Chip().in_d3());
  EXPECT_EQ(Chip().peek(4), 0x1234ABCDu) << "restored after the post";
  EXPECT_EQ(std::vector<UCHAR>(fb.begin() + 0x10000, fb.begin() + 0x11000), before);
  EXPECT_EQ(entry.pvPoolCopy, nullptr) << "the copy is freed";
  EXPECT_TRUE(ext->pShared->ulFlags & MP_SHARED_POWER_UP_DONE);
  EXPECT_EQ(ext->ulPowerState, 1u);
  EXPECT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), ERROR_INVALID_PARAMETER);
  ext->pShared->pvRegionSaveList = nullptr;
}

// Regions the memory manager marks for the engine go by the copy engine into one block of the PCI-GART
// table before the chip is turned off, and come back the same way after the post, beside a region the
// processor saves; the block is given back. A copy engine that never finishes drops what it held within
// its bound of virtual time, and frees the block.
TEST_F(PowerRig, RegionsSavedByTheEngineComeBackThroughTheGart) {
  ASSERT_NE(ext, nullptr);
  MP_PCIGART_BLOCK& g = ext->pShared->PciGart;
  ASSERT_NE(g.pvTable, nullptr);
  auto fb = Chip().frame_buffer();
  MP_REGION_SAVE_ENTRY entries[] = {
      {0, 0x30000, 6000, 1, nullptr, 0},  // by the engine
      {0, 0x40000, 100, 0, nullptr, 0},   // by the processor
      {0, 0x50000, 3000, 1, nullptr, 0},  // by the engine, after the first in the block
  };
  MP_REGION_SAVE_LIST list{MP_REGION_SAVE_LIST_SIZE, 3, entries, 9000, 0, nullptr};
  ext->pShared->pvRegionSaveList = &list;
  std::vector<std::vector<UCHAR>> before;
  for (const MP_REGION_SAVE_ENTRY& e : entries) {
    for (ULONG i = 0; i < e.ulLength; ++i) fb[e.ulOffset + i] = static_cast<UCHAR>(i * 13 + e.ulOffset / 0x10000);
    before.emplace_back(fb.begin() + e.ulOffset, fb.begin() + e.ulOffset + e.ulLength);
  }
  const ULONG mark = g.ulHighestUsed;

  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOff), NO_ERROR);
  ASSERT_NE(list.pSavedBlock, nullptr);
  const auto* block = static_cast<const MP_MEMORY_BLOCK*>(list.pSavedBlock);
  EXPECT_EQ(block->ulLength, 3u * 4096) << "9000 bytes rounded up to pages";
  EXPECT_EQ(entries[0].ulGartAddress, block->ulChipAddress);
  EXPECT_EQ(entries[2].ulGartAddress, block->ulChipAddress + 6000);
  EXPECT_EQ(entries[1].ulGartAddress, 0u);
  EXPECT_EQ(std::memcmp(static_cast<const UCHAR*>(block->pvKernelAddress) + 6000, before[2].data(), 3000), 0)
      << "the engine wrote the pages behind the table";
  EXPECT_EQ(fb[0x30000 + 1], 0u) << "off: the memory lost its content";

  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
  for (int i = 0; i < 3; ++i) {
    const MP_REGION_SAVE_ENTRY& e = entries[i];
    EXPECT_EQ(std::vector<UCHAR>(fb.begin() + e.ulOffset, fb.begin() + e.ulOffset + e.ulLength), before[i]) << i;
  }
  EXPECT_EQ(list.pSavedBlock, nullptr);
  EXPECT_EQ(g.ulHighestUsed, mark) << "the block's entries are cleared";

  // The engine hangs: the save gives up within its bound and keeps nothing of the engine's.
  Chip().set_copy_engine_stuck(true);
  Chip().clear_copy_log();
  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOff), NO_ERROR);
  EXPECT_TRUE(Chip().copy_log().empty()) << "nothing started on an engine that stayed busy";
  EXPECT_EQ(list.pSavedBlock, nullptr);
  EXPECT_EQ(entries[0].ulGartAddress, 0u);
  EXPECT_EQ(g.ulHighestUsed, mark);
  EXPECT_NE(entries[1].pvPoolCopy, nullptr) << "the processor's copy is kept";
  Chip().set_copy_engine_stuck(false);
  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
  EXPECT_EQ(std::vector<UCHAR>(fb.begin() + 0x40000, fb.begin() + 0x40000 + 100), before[1]);
  ext->pShared->pvRegionSaveList = nullptr;
}

// With the pooled GART the engine's regions go to a block of its cacheable pool, entered with the
// miniport's own entry flags, and the entries are cleared once the regions are back.
TEST_F(PowerRig, WithThePooledGartTheSaveBlockComesFromTheCacheablePool) {
  ASSERT_NE(ext, nullptr);
  ASSERT_FALSE(ext->aulCaps[5] & MP_CAP5_POOLED_GART_EXTENDED);
  constexpr ULONG kPrBase = 0x30000000;
  ULONG table[16] = {};
  ext->ulStatusFlags |= MP_STATUS_POOLED_GART;
  ext->pShared->PooledGart = MP_POOLED_GART_TABLE{0x5000000, kPrBase, table, sizeof table, 16 * 4096, 16, 0};
  ext->pShared->Pools[0] = MP_GART_POOL{8 * 4096, 8, 4, kPrBase + 4 * 4096};
  MP_REGION_SAVE_ENTRY entries[] = {{0, 0x30000, 6000, 1, nullptr, 0}};
  MP_REGION_SAVE_LIST list{MP_REGION_SAVE_LIST_SIZE, 1, entries, 6000, 0, nullptr};
  ext->pShared->pvRegionSaveList = &list;
  const ULONG mark = ext->pShared->PciGart.ulHighestUsed;

  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOff), NO_ERROR);
  ASSERT_NE(list.pSavedBlock, nullptr);
  const auto* block = static_cast<const MP_MEMORY_BLOCK*>(list.pSavedBlock);
  EXPECT_EQ(block->ulKind, MP_MEMORY_KIND_GART_CACHEABLE);
  EXPECT_EQ(block->ulChipAddress, kPrBase + 4 * 4096) << "the cacheable pool's first page";
  EXPECT_EQ(entries[0].ulGartAddress, kPrBase + 4 * 4096);
  const auto* kernel = static_cast<const UCHAR*>(block->pvKernelAddress);
  for (ULONG i = 0; i < 2; ++i) {
    const ULONGLONG p = static_cast<ULONGLONG>(MmGetPhysicalAddress(const_cast<UCHAR*>(kernel) + i * 4096).QuadPart);
    EXPECT_EQ(table[4 + i], static_cast<ULONG>(((p >> 12) & 0xFFFFF) << 4) | 0xC) << i;
  }
  EXPECT_EQ(table[6], 0u);
  EXPECT_EQ(ext->pShared->PciGart.ulHighestUsed, mark) << "nothing taken from the PCI-GART table";

  ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
  EXPECT_EQ(list.pSavedBlock, nullptr);
  for (ULONG i = 0; i < 16; ++i) EXPECT_EQ(table[i], 0u) << i;
  ext->pShared->pvRegionSaveList = nullptr;
  ext->ulStatusFlags &= ~MP_STATUS_POOLED_GART;
  ext->pShared->PooledGart = MP_POOLED_GART_TABLE{};
  ext->pShared->Pools[0] = MP_GART_POOL{};
}

TEST_F(PowerRig, StandbyKeepsTheMemoryAndASystemTransitionRunsMonitorsFirst) {
  ASSERT_NE(ext, nullptr);
  auto fb = Chip().frame_buffer();
  fb[0x20000] = 0x5A;
  ASSERT_EQ(port->system_power(VideoPowerStandBy), NO_ERROR);
  EXPECT_TRUE(Chip().in_d3());
  EXPECT_EQ(fb[0x20000], 0x5A) << "standby keeps the memory powered";
  EXPECT_EQ(ext->ulPowerState, 2u);
  ASSERT_EQ(port->system_power(VideoPowerOn), NO_ERROR);
  EXPECT_FALSE(Chip().in_d3());
  EXPECT_EQ(ext->ulPowerState, 1u);
}

}  // namespace

namespace {

// A standard-format pooled-GART chip whose board offers the pooled GART through its capability override
// (capability dword 2 bit 2): the library, the miniport and the chip model all see it from the boot on.
sim::hw::BoardDesc PowerRigPooledBoard() {
  sim::hw::BoardDesc b = mp_test::Board("zel-p2", 1, 0, true);
  b.set_caps[2] = 0x4;
  return b;
}

class PooledPowerRig : public PowerRig {
 protected:
  PooledPowerRig() : PowerRig(PowerRigPooledBoard()) {}

  // Fills the regions of `entries` (all saved by the engine) with a pattern, powers the adapter off, runs
  // `whileOff` on the block the regions were saved into, powers it on and checks each region came back
  // byte for byte over a frame buffer that lost everything, and the block was given back.
  void PowerCycleEngineRegions(MP_REGION_SAVE_ENTRY* entries, ULONG count, ULONG total, ULONG seed,
                               const std::function<void(const MP_MEMORY_BLOCK&, const std::vector<std::vector<UCHAR>>&)>&
                                   whileOff) {
    auto fb = Chip().frame_buffer();
    MP_REGION_SAVE_LIST list{MP_REGION_SAVE_LIST_SIZE, count, entries, total, 0, nullptr};
    ext->pShared->pvRegionSaveList = &list;
    std::vector<std::vector<UCHAR>> before;
    for (ULONG n = 0; n < count; ++n) {
      const MP_REGION_SAVE_ENTRY& e = entries[n];
      for (ULONG i = 0; i < e.ulLength; ++i) fb[e.ulOffset + i] = static_cast<UCHAR>(i * seed + e.ulOffset / 0x10000);
      before.emplace_back(fb.begin() + e.ulOffset, fb.begin() + e.ulOffset + e.ulLength);
    }
    ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOff), NO_ERROR);
    ASSERT_NE(list.pSavedBlock, nullptr);
    EXPECT_EQ(fb[entries[0].ulOffset + 1], 0u) << "off: the memory lost its content";
    whileOff(*static_cast<const MP_MEMORY_BLOCK*>(list.pSavedBlock), before);
    ASSERT_EQ(port->set_power(adapter, DISPLAY_ADAPTER_HW_ID, VideoPowerOn), NO_ERROR);
    for (ULONG n = 0; n < count; ++n) {
      const MP_REGION_SAVE_ENTRY& e = entries[n];
      EXPECT_EQ(std::vector<UCHAR>(fb.begin() + e.ulOffset, fb.begin() + e.ulOffset + e.ulLength), before[n]) << n;
    }
    EXPECT_EQ(list.pSavedBlock, nullptr);
    ext->pShared->pvRegionSaveList = nullptr;
  }
};

ULONG PooledRequest(PHW_DEVICE_EXTENSION e, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength) {
  STATUS_BLOCK status{};
  VIDEO_REQUEST_PACKET vrp{code, &status, const_cast<void*>(in), inLength, out, outLength};
  MPStartIO(e, &vrp);
  return static_cast<ULONG>(status.Status);
}


// The memory manager's hand-over of the pooled GART's table, as it makes it at its start: a table of the
// size the query names, in contiguous memory.
ULONG* PooledHandOverTable(PHW_DEVICE_EXTENSION e) {
  MP_PCIGART_INFO info{};
  if (PooledRequest(e, IOCTL_MP_QUERY_PCIGART_INFO, nullptr, 0, &info, sizeof info) != MP_OK) return nullptr;
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFF;
  auto* table = static_cast<ULONG*>(MmAllocateContiguousMemory(info.ulTableBytes, highest));
  if (!table) return nullptr;
  std::memset(table, 0xA5, info.ulTableBytes);  // whatever the memory held
  const ULONGLONG physical = static_cast<ULONGLONG>(MmGetPhysicalAddress(table).QuadPart);
  MP_PCIGART_INFO setup{0, 0, table, static_cast<ULONG>(physical), static_cast<ULONG>(physical >> 32)};
  if (PooledRequest(e, IOCTL_MP_SETUP_PCIGART, &setup, sizeof setup, nullptr, 0) != MP_OK) return nullptr;
  return table;
}

ULONG PooledAlloc(PHW_DEVICE_EXTENSION e, ULONG flags, ULONG length, ULONG chip, MP_MEMORY_BLOCK* b) {
  MP_VIDEO_MEMORY_REQUEST r{flags, length, chip, 0};
  *b = MP_MEMORY_BLOCK{};
  return PooledRequest(e, IOCTL_MP_ALLOC_VIDEO_MEMORY, &r, sizeof r, b, sizeof *b);
}

ULONG PooledFree(PHW_DEVICE_EXTENSION e, const MP_MEMORY_BLOCK& b) {
  return PooledRequest(e, IOCTL_MP_FREE_VIDEO_MEMORY, &b, sizeof b, nullptr, 0);
}


}  // namespace

// End to end through the pooled GART on a booted rig: the start-up plans the pools, the module hands over
// its table (programmed into the chip), and the regions the engine saves travel through the chip's
// pooled-GART decode into a block of the cacheable pool and back after D3 over a frame buffer that lost
// everything.
TEST_F(PooledPowerRig, RegionsSavedThroughThePooledGartComeBackByteForByte) {
  ASSERT_NE(ext, nullptr);
  ASSERT_TRUE(ext->aulCaps[2] & 0x4);
  ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_POOLED_GART) << "the pools were planned at start-up";
  const MP_POOLED_GART_TABLE& t = ext->pShared->PooledGart;
  ASSERT_NE(t.ulTableBytes, 0u);
  ASSERT_NE(ext->pShared->Pools[0].ulPages, 0u);

  // The memory-manager module's part: a table of the size the query names, handed over.
  ULONG* table = PooledHandOverTable(ext);
  ASSERT_NE(table, nullptr);
  ASSERT_EQ(t.pvTable, table);

  MP_REGION_SAVE_ENTRY entries[] = {
      {0, 0x30000, 6000, 1, nullptr, 0},  // by the engine
      {0, 0x50000, 3000, 1, nullptr, 0},  // by the engine, after the first in the block
  };
  PowerCycleEngineRegions(entries, 2, 9000, 11, [&](const MP_MEMORY_BLOCK& block, const auto& before) {
    EXPECT_EQ(block.ulKind, MP_MEMORY_KIND_GART_CACHEABLE);
    EXPECT_EQ(block.ulChipAddress, ext->pShared->Pools[0].ulChipAddress);
    EXPECT_EQ(std::memcmp(static_cast<const UCHAR*>(block.pvKernelAddress) + 6000, before[1].data(), 3000), 0)
        << "the engine wrote the block through the chip's pooled-GART decode";
  });
}


// On a board with the pooled GART the video-memory requests take their blocks from its pools: the flags
// must name a pool (bit 1 write-combined, bit 0 cacheable; else 87), bits 2 and 3 become the entry's
// access bits; a range another block holds is refused, and a free takes only a block the pools hold
// (kind 3 or 5, its pages entered where it says), clearing its entries.
TEST_F(PooledPowerRig, VideoMemoryRequestsTakeTheirBlocksFromThePools) {
  ASSERT_NE(ext, nullptr);
  ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_POOLED_GART);
  ULONG* table = PooledHandOverTable(ext);
  ASSERT_NE(table, nullptr);
  const ULONG base = ext->pShared->PooledGart.ulApertureBase;
  const MP_GART_POOL cacheablePool = ext->pShared->Pools[0], combinedPool = ext->pShared->Pools[1];
  ASSERT_GE(cacheablePool.ulPages, 4u);
  ASSERT_GE(combinedPool.ulPages, 4u);
  auto entryAt = [&](ULONG chip) { return table[(chip - base) / 4096]; };
  auto entryOf = [&](const MP_MEMORY_BLOCK& b, ULONG page, ULONG flags) {
    const ULONGLONG p = ullMPGetPhysicalAddress(ext, static_cast<UCHAR*>(b.pvKernelAddress) + page * 4096);
    return ulMPPoolGartEntry(ext, p, flags);
  };
  auto alloc = [&](ULONG flags, ULONG length, ULONG chip, MP_MEMORY_BLOCK* b) {
    return PooledAlloc(ext, flags, length, chip, b);
  };
  auto release = [&](const MP_MEMORY_BLOCK& b) { return PooledFree(ext, b); };

  struct Case {
    const char* what;
    ULONG flags, kind, entry;
    const MP_GART_POOL& pool;
  } cases[] = {
      {"write-combined, as the memory manager asks", MP_VIDEO_MEMORY_GART_USWC, MP_MEMORY_KIND_GART_USWC, 14, combinedPool},
      {"cacheable, as the memory manager asks", MP_VIDEO_MEMORY_GART_CACHEABLE, MP_MEMORY_KIND_GART_CACHEABLE, 13,
       cacheablePool},
      {"bit 1 alone", 0x2, MP_MEMORY_KIND_GART_USWC, 2, combinedPool},
      {"bit 0 with bit 2", 0x5, MP_MEMORY_KIND_GART_CACHEABLE, 9, cacheablePool},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MP_MEMORY_BLOCK b{}, clash{};
    ASSERT_EQ(alloc(c.flags, 2 * 4096, 0, &b), MP_OK);
    EXPECT_EQ(b.ulKind, c.kind);
    EXPECT_EQ(b.ulChipAddress, c.pool.ulChipAddress) << "the pool's start";
    EXPECT_EQ(b.ulLength, 2u * 4096);
    EXPECT_EQ(b.pvMdl != nullptr, c.kind == MP_MEMORY_KIND_GART_USWC);
    for (ULONG i = 0; i < 2; ++i) EXPECT_EQ(entryAt(b.ulChipAddress + i * 4096), entryOf(b, i, c.entry)) << i;
    EXPECT_EQ(alloc(c.flags, 4096, b.ulChipAddress + 4096, &clash), MP_BAD_PARAMETER) << "the range is held";
    MP_MEMORY_BLOCK forged = b;
    forged.ulChipAddress += 4096;
    EXPECT_EQ(release(forged), MP_BAD_PARAMETER);
    forged = b;
    forged.ulKind = MP_MEMORY_KIND_PCI_GART;
    EXPECT_EQ(release(forged), MP_BAD_PARAMETER);
    EXPECT_NE(entryAt(b.ulChipAddress), 0u) << "the refused frees left the block alone";
    EXPECT_EQ(release(b), MP_OK);
    EXPECT_EQ(entryAt(b.ulChipAddress) | entryAt(b.ulChipAddress + 4096), 0u);
    EXPECT_EQ(release(b), MP_BAD_PARAMETER) << "freed already";
  }
  MP_MEMORY_BLOCK none{};
  for (ULONG flags : {0u, 0x4u, 0x8u, 0xCu}) EXPECT_EQ(alloc(flags, 4096, 0, &none), MP_BAD_PARAMETER) << flags;
  EXPECT_EQ(alloc(MP_VIDEO_MEMORY_GART_USWC, 4096, combinedPool.ulChipAddress + combinedPool.ulPages * 4096, &none),
            MP_BAD_PARAMETER)
      << "past its pool";
  EXPECT_EQ(none.pvKernelAddress, nullptr);
}


// Before the memory manager hands over the table the pools still know what they gave: a second block at
// the pool's first page is refused, and a free of a block the pools never gave (another address, a
// page inside a block, a block cut short) is refused with nothing freed. The blocks given before the
// table came are entered into it when it comes, and free as usual after.
TEST_F(PooledPowerRig, BlocksArePooledOnceAndFreedOnlyAsGivenBeforeTheTableComes) {
  ASSERT_NE(ext, nullptr);
  ASSERT_TRUE(ext->ulStatusFlags & MP_STATUS_POOLED_GART);
  ASSERT_EQ(ext->pShared->PooledGart.pvTable, nullptr) << "no table handed over yet";
  const MP_GART_POOL pool = ext->pShared->Pools[0];
  ASSERT_GE(pool.ulPages, 8u);

  MP_MEMORY_BLOCK segment{}, again{};
  ASSERT_EQ(PooledAlloc(ext, MP_VIDEO_MEMORY_GART_CACHEABLE, 2 * 4096, 0, &segment), MP_OK);
  EXPECT_EQ(segment.ulChipAddress, pool.ulChipAddress);
  EXPECT_EQ(PooledAlloc(ext, MP_VIDEO_MEMORY_GART_CACHEABLE, 4096, 0, &again), MP_BAD_PARAMETER)
      << "the pool's first page is held";
  EXPECT_EQ(PooledAlloc(ext, MP_VIDEO_MEMORY_GART_CACHEABLE, 4096, pool.ulChipAddress + 4096, &again),
            MP_BAD_PARAMETER)
      << "so is its second";

  std::vector<UCHAR> elsewhere(3 * 4096);
  MP_MEMORY_BLOCK forged = segment;
  forged.pvKernelAddress = elsewhere.data();
  EXPECT_EQ(PooledFree(ext, forged), MP_BAD_PARAMETER) << "an address the pools never gave";
  forged = segment;
  forged.pvKernelAddress = static_cast<UCHAR*>(segment.pvKernelAddress) + 4096;
  forged.ulChipAddress += 4096;
  forged.ulLength = 4096;
  EXPECT_EQ(PooledFree(ext, forged), MP_BAD_PARAMETER) << "a page inside the block";
  forged = segment;
  forged.ulLength = 4096;
  EXPECT_EQ(PooledFree(ext, forged), MP_BAD_PARAMETER) << "the block cut short";
  forged = segment;
  forged.ulChipAddress = pool.ulChipAddress + 4 * 4096;
  EXPECT_EQ(PooledFree(ext, forged), MP_BAD_PARAMETER) << "pages nothing holds";

  ULONG* table = PooledHandOverTable(ext);
  ASSERT_NE(table, nullptr);
  const ULONG index = (segment.ulChipAddress - ext->pShared->PooledGart.ulApertureBase) / 4096;
  for (ULONG i = 0; i < 2; ++i) {
    const ULONGLONG physical = ullMPGetPhysicalAddress(ext, static_cast<UCHAR*>(segment.pvKernelAddress) + i * 4096);
    EXPECT_EQ(table[index + i], ulMPPoolGartEntry(ext, physical, 13)) << "entered when the table came, page " << i;
  }
  EXPECT_EQ(table[index + 2], 0u) << "the rest of the table is cleared";
  EXPECT_EQ(PooledFree(ext, segment), MP_OK);
  EXPECT_EQ(table[index] | table[index + 1], 0u);
  EXPECT_EQ(PooledFree(ext, segment), MP_BAD_PARAMETER) << "freed already";
  ASSERT_EQ(PooledAlloc(ext, MP_VIDEO_MEMORY_GART_CACHEABLE, 4096, 0, &again), MP_OK);
  EXPECT_EQ(again.ulChipAddress, pool.ulChipAddress) << "the first page is free again";
  EXPECT_EQ(PooledFree(ext, again), MP_OK);
}

// The memory manager's first cacheable segment holds the cacheable pool's first pages: the regions the
// engine saves across a power-down go to the first free run of the pool behind it, come back byte for
// byte, and leave the segment's entries alone.
TEST_F(PooledPowerRig, RegionsSavedBesideTheMemoryManagersFirstSegmentComeBack) {
  ASSERT_NE(ext, nullptr);
  ULONG* table = PooledHandOverTable(ext);
  ASSERT_NE(table, nullptr);
  const MP_GART_POOL pool = ext->pShared->Pools[0];
  MP_MEMORY_BLOCK segment{};
  ASSERT_EQ(PooledAlloc(ext, MP_VIDEO_MEMORY_GART_CACHEABLE, 3 * 4096, 0, &segment), MP_OK);
  ASSERT_EQ(segment.ulChipAddress, pool.ulChipAddress);
  const ULONG segmentIndex = (segment.ulChipAddress - ext->pShared->PooledGart.ulApertureBase) / 4096;
  const std::vector<ULONG> segmentEntries(table + segmentIndex, table + segmentIndex + 3);

  MP_REGION_SAVE_ENTRY entries[] = {{0, 0x30000, 6000, 1, nullptr, 0}, {0, 0x50000, 3000, 1, nullptr, 0}};
  PowerCycleEngineRegions(entries, 2, 9000, 5, [&](const MP_MEMORY_BLOCK& block, const auto&) {
    EXPECT_EQ(block.ulChipAddress, pool.ulChipAddress + 3 * 4096) << "the first free run";
  });
  EXPECT_EQ(std::vector<ULONG>(table + segmentIndex, table + segmentIndex + 3), segmentEntries);
  EXPECT_EQ(table[segmentIndex + 3], 0u) << "the save block's entries are cleared";
  EXPECT_EQ(PooledFree(ext, segment), MP_OK);
}

// The lock request's pooled form enters a caller's pages only where no block of the pools lies: over the
// memory manager's segment it is refused, the list let go and the segment's entries kept (else the chip
// would read the caller's pages for the segment, and the segment's free would clear the caller's entries);
// behind the segment the pages go in.
TEST_F(PooledPowerRig, LockedPagesGoOnlyWhereNoBlockOfThePoolsLies) {
  ASSERT_NE(ext, nullptr);
  ULONG* table = PooledHandOverTable(ext);
  ASSERT_NE(table, nullptr);
  const ULONG base = ext->pShared->PooledGart.ulApertureBase;
  const MP_GART_POOL pool = ext->pShared->Pools[0];
  ASSERT_GE(pool.ulPages, 4u);
  MP_MEMORY_BLOCK segment{};
  ASSERT_EQ(PooledAlloc(ext, MP_VIDEO_MEMORY_GART_CACHEABLE, 2 * 4096, 0, &segment), MP_OK);
  const ULONG index = (segment.ulChipAddress - base) / 4096;
  const std::vector<ULONG> segmentEntries(table + index, table + index + 2);

  auto* memory = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 3 * 4096, 0x74736574u));
  ASSERT_NE(memory, nullptr);
  UCHAR* page = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(memory) + 4095) & ~ULONG_PTR(4095));
  struct Case {
    const char* what;
    ULONG chip, flags;
  } refused[] = {
      {"at the segment's first page", segment.ulChipAddress, 0x2},
      {"over its second page, write-combined form", segment.ulChipAddress + 4096, 0x8},
      {"from the page before it into it", segment.ulChipAddress - 4096, 0x2},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    if (c.chip < base) continue;
    MP_LOCK_GART_REQUEST in{page, nullptr, 0, 2 * 4096, c.flags, 0, c.chip};
    MP_LOCK_GART_REPLY out{};
    EXPECT_EQ(PooledRequest(ext, IOCTL_MP_LOCK_GART_MEMORY, &in, sizeof in, &out, sizeof out), MP_BAD_PARAMETER);
    EXPECT_EQ(std::vector<ULONG>(table + index, table + index + 2), segmentEntries);
  }
  MP_LOCK_GART_REQUEST in{page, nullptr, 0, 2 * 4096, 0x2, 0, segment.ulChipAddress + 2 * 4096};
  MP_LOCK_GART_REPLY out{};
  ASSERT_EQ(PooledRequest(ext, IOCTL_MP_LOCK_GART_MEMORY, &in, sizeof in, &out, sizeof out), MP_OK);
  EXPECT_EQ(out.ulForm, 2u);
  EXPECT_EQ(table[index + 2], ulMPPoolGartEntry(ext, ullMPGetPhysicalAddress(ext, page), 1)) << "behind the segment";
  EXPECT_EQ(std::vector<ULONG>(table + index, table + index + 2), segmentEntries);
  MP_UNLOCK_GART_REQUEST unlock{out.pvMdl, 0};
  EXPECT_EQ(PooledRequest(ext, IOCTL_MP_UNLOCK_GART_MEMORY, &unlock, sizeof unlock, nullptr, 0), MP_OK);
  EXPECT_EQ(PooledFree(ext, segment), MP_OK);
  ExFreePoolWithTag(memory, 0x74736574u);
}
