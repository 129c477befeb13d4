// The VIP service against a small host port behind the register window (a register handler of the test
// kernel): availability, the clock divider, detection, read widths, timeouts with re-detection that
// moves open handles, the device query, deferred accesses, indirect reads, the flatness check and the
// second interface's ownership hand-over and shared buffer.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "inc/mm_interfaces.h"
#include "inc/mmlib.h"
#include "mmlib/mm_internal.h"
#include "mmlib/mm_seams.h"
#include "mmlib/mm_vip.h"
#include "mmlib/tests/mm_fixture.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "win/mm.h"

namespace {

// The host port: register 32 takes the command (VIP address, device << 14, 0x2000 read), register 33 the
// data; a read of 33 answers the latch and then latches the addressed register, so the first read of a
// cycle is stale. A cycle to a device that is not there (or one told to time out) sets 788 bit 4.
class FakeHost : public sim::nt::MmioHandler {
 public:
  std::uint32_t mmio_read(std::uint64_t offset, unsigned size) override {
    const auto index = static_cast<std::uint32_t>(offset / 4);
    std::uint32_t v;
    if (index == 784) {
      v = regs[784] | (busy ? 0x2000u : 0u);
    } else if (index == 33) {
      v = latch;
      latch = Cycle() ? devices[Device()][command & 0xFFF] : 0xFFFFFFFF;
    } else {
      v = regs[index];
    }
    const unsigned shift = 8 * static_cast<unsigned>(offset & 3);
    return size == 4 ? v : (v >> shift) & ((1u << (8 * size)) - 1);
  }
  void mmio_write(std::uint64_t offset, unsigned size, std::uint32_t value) override {
    const auto index = static_cast<std::uint32_t>(offset / 4);
    if (index == 33) {
      if (Cycle()) {
        const std::uint32_t mask = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        devices[Device()][command & 0xFFF] = value & mask;
        writes.push_back({Device(), command & 0xFFF, value & mask});
      }
      return;
    }
    if (index == 788) {  // bit 4 is cleared by writing a one to it; a zero there leaves it
      regs[788] = (value & ~0x10u) | (regs[788] & 0x10u & ~value);
      return;
    }
    regs[index] = value;
    if (index == 32) command = value;
  }
  unsigned Device() const { return (command >> 14) & 3; }
  bool Cycle() {
    if (!devices.count(Device()) || stuck.count(Device())) {
      regs[788] |= 0x10;
      if (onTimeout) onTimeout();
      return false;
    }
    return true;
  }

  std::array<std::uint32_t, 1024> regs{};
  std::uint32_t command = 0, latch = 0;
  std::map<unsigned, std::map<std::uint32_t, std::uint32_t>> devices;  // device -> VIP register -> value
  std::map<unsigned, bool> stuck;
  bool busy = false;  // the host never finishes a cycle
  std::function<void()> onTimeout;  // what happens elsewhere the moment a cycle times out
  struct Write {
    unsigned device;
    std::uint32_t address, value;
  };
  std::vector<Write> writes;
};

class MmVip : public mmtest::MmFixture {
 protected:
  void SetUp() override {
    MmFixture::SetUp();
    auto& phys = sim::nt::Kernel::current().phys();
    base = phys.allocate_device_window(0x10000);
    ASSERT_TRUE(phys.add_mmio(base, 0x10000, &host, "vip host"));
    PHYSICAL_ADDRESS pa;
    pa.QuadPart = static_cast<LONGLONG>(base);
    window = MmMapIoSpace(pa, 0x10000, MmNonCached);
    ASSERT_NE(window, nullptr);
    host.regs[57] = 0x2000;
    host.devices[0] = {{0, 0x0E207E55}, {4, 0x00010002}};
    host.devices[2] = {{0, 0x12345678}, {4, 0xAAAABBBB}};
    init.pvRegisters = window;
    ASSERT_EQ(Initialize(), 0u);
    mm->extension = nullptr;  // the interrupt layer's changes run directly here
    vMMInitInterruptClients(mm.get());
    Start();
    Events().clear();
  }
  void TearDown() override {
    FreeBuffers();
    MmUnmapIoSpace(window, 0x10000);
    MmFixture::TearDown();
  }
  // The library started again on an adapter whose transfers outside the frame buffer go through the
  // PCI-GART (family class 2 and the adapter's second flag).
  void StartOnPciGartAdapter() {
    init.ulChipFamily = 54;
    init.ulNoAgp = 1;
    ASSERT_EQ(Initialize(), 0u);
    mm->extension = nullptr;
    vMMInitInterruptClients(mm.get());
    Start();
    ASSERT_EQ(mm->familyClass, 2u);
  }
  void Start(ULONG connection = 2) {
    mm->flags &= ~MMF_CAPTURE;
    mm->lib.vipConnection = connection;
    mm->lib.coreClock = 200000;
    mmlib::bMMVipSetup(mm.get());
  }
  ULONG Open(ULONG device, ULONG ids, ULONG previous = 0) {
    MM_VIP_QUERY q{};
    q.function = MMVIP_OPEN;
    q.handle = previous;
    q.device = device;
    q.ids = ids;
    EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm.get(), &q), 0u);
    return q.handle;
  }
  MM_VIP_REQUEST Request(ULONG handle, ULONG type, ULONG flags, ULONG address) {
    MM_VIP_REQUEST r{};
    r.type = type;
    r.handle = handle;
    r.flags = flags;
    r.address = address;
    return r;
  }

  // System memory of scattered pages, mapped: its MDL (freed at the end).
  PMDL Buffer(ULONG bytes) {
    PHYSICAL_ADDRESS low, high, skip;
    low.QuadPart = 0;
    high.QuadPart = 0xFFFFFFFF;
    skip.QuadPart = 0;
    PMDL mdl = MmAllocatePagesForMdl(low, high, skip, bytes);
    EXPECT_NE(mdl, nullptr);
    EXPECT_NE(MmGetSystemAddressForMdlSafe(mdl, NormalPagePriority), nullptr);
    buffers.push_back(mdl);
    return mdl;
  }
  void FreeBuffers() {
    for (PMDL mdl : buffers) {
      MmUnmapLockedPages(mdl->MappedSystemVa, mdl);
      MmFreePagesFromMdl(mdl);
      ExFreePool(mdl);
    }
    buffers.clear();
  }
  // A channel engine finishes: its status bit, the interrupt service, then the group's slot DPC.
  void Complete(ULONG channel) {
    host.regs[644] = 0x3333;
    host.regs[0x11] = 0x1000u << channel;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    bMMInterruptService(mm.get());
    for (auto& set : mm->dpcListSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    for (KDPC& dpc : mm->dpcSlotSet[0]) {
      const KDPC copy = dpc;
      if (KeRemoveQueueDpc(&dpc)) copy.DeferredRoutine(&dpc, copy.DeferredContext, copy.SystemArgument1, copy.SystemArgument2);
    }
    KeLowerIrql(old);
    host.regs[0x11] = 0;
  }
  MM_VIP_REQUEST Fifo(ULONG handle, ULONG type, ULONG port, PMDL mdl, ULONG bytes) {
    MM_VIP_REQUEST r = Request(handle, type, MMVIP_FLAG_FIFO_PORT | 4, port);
    r.data = reinterpret_cast<ULONG_PTR>(mdl);
    r.byteCount = bytes;
    r.routine = Finished;
    r.value = 0x77;
    return r;
  }
  struct Event {
    ULONG id, value, event, bytes;
    bool operator==(const Event&) const = default;
  };
  static std::vector<Event>& Events() {
    static std::vector<Event> events;
    return events;
  }
  static void Finished(ULONG id, ULONG value, ULONG event, ULONG bytes) { Events().push_back({id, value, event, bytes}); }
  // A private request with 16 bytes of output.
  ULONG SendPrivate(ULONG code, void* in, ULONG inSize, ULONG* out) {
    MM_PRIVATE_REQUEST r{code, inSize, in, 16, out};
    STATUS_BLOCK status{};
    VIDEO_REQUEST_PACKET p{0x23212C, &status, &r, MM_PRIVATE_REQUEST_SIZE, &r, MM_PRIVATE_REQUEST_SIZE};
    return ulMMPrivateRequest(mm.get(), 0x23212C, &p);
  }
  // An interrupt of the field source 0x20001000, its service run at `level`; the DPCs it queued are dropped.
  void FieldInterrupt(KIRQL level = DISPATCH_LEVEL) {
    host.regs[0x11] = 0x40;
    KIRQL old;
    KeRaiseIrql(level, &old);
    bMMInterruptService(mm.get());
    for (auto& set : mm->dpcListSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    for (auto& set : mm->dpcSlotSet)
      for (KDPC& dpc : set) KeRemoveQueueDpc(&dpc);
    KeLowerIrql(old);
    host.regs[0x11] = 0;
  }

  std::vector<PMDL> buffers;
  FakeHost host;
  std::uint64_t base = 0;
  PVOID window = nullptr;
};

constexpr ULONG kIds0 = 0x7E550E20;  // device 0: device id 0x0E20, vendor 0x7E55
constexpr ULONG kIds2 = 0x56781234;

TEST_F(MmVip, WithoutTheVipConnectionEveryEntryRefusesAndCaptureGoesOff) {
  host.writes.clear();
  Start(1);
  EXPECT_NE(mm->flags & MMF_CAPTURE, 0u);
  EXPECT_EQ(mm->lib.vip.vipDevices[0].deviceId, 0x0E20u);  // the earlier start's detection stays
  MM_VIP_QUERY q{};
  q.function = MMVIP_QUERY;
  EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm.get(), &q), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(q.status, MMVIP_STATUS_OFF);
  MM_VIP_REQUEST r{};
  r.handle = 1;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(r.status, MMVIP_STATUS_OFF);
  MM_VIP_FIND f{};
  EXPECT_EQ(mmlib::ulMMVipFindDevice(mm.get(), &f), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(f.status, 1u);
  EXPECT_FALSE(mmlib::bMMVipCheckVersion(mm.get(), 257));
  EXPECT_TRUE(host.writes.empty());
}

TEST_F(MmVip, TheHostClockDividerKeepsTheVipClockAtMost33Mhz) {
  struct Case {
    ULONG core, divider;
  } cases[] = {{0, 9}, {200000, 7}, {132000, 3}, {132004, 5}, {33000, 3}, {1000000, 31}, {0xFFFFFFFF, 255}};
  for (const Case& c : cases) EXPECT_EQ(mmlib::ulMMVipClockDivider(c.core), c.divider) << c.core;
  EXPECT_EQ(host.regs[784], 0x3F0000u | 7);
  EXPECT_EQ(host.regs[785], 0x444400FFu);
}

TEST_F(MmVip, DetectionQueryAndOpenFollowTheDevicesIds) {
  EXPECT_TRUE(mmlib::bMMVipCheckVersion(mm.get(), 257));
  EXPECT_FALSE(mmlib::bMMVipCheckVersion(mm.get(), 256));
  struct Case {
    ULONG device;
    ULONG result, status, ids, second;
  } cases[] = {
      {0, 0, 0, kIds0, 0x00020001},
      {2, 0, 0, kIds2, 0xBBBBAAAA},
      {1, MMVIP_RESULT_NO_DEVICE, MMVIP_STATUS_OFF, 0, 0},
      {4, MM_STATUS_INVALID_REQUEST, MMVIP_STATUS_INVALID, 0, 0},
  };
  for (const Case& c : cases) {
    MM_VIP_QUERY q{};
    q.function = MMVIP_QUERY;
    q.device = c.device;
    EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm.get(), &q), c.result) << c.device;
    EXPECT_EQ(q.status, c.status) << c.device;
    EXPECT_EQ(q.ids, c.ids) << c.device;
    EXPECT_EQ(q.secondIds, c.second) << c.device;
  }
  // Open: the handle rule and the capabilities; wrong ids find nothing; close frees the entry.
  MM_VIP_QUERY q{};
  q.function = MMVIP_OPEN;
  q.device = 0;
  q.ids = kIds2;
  EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm.get(), &q), MMVIP_RESULT_NO_DEVICE);
  const ULONG first = Open(0, kIds0);
  EXPECT_EQ(first, 0x69u);
  q = MM_VIP_QUERY{};
  q.function = MMVIP_OPEN;
  q.ids = kIds0;
  q.handle = first;
  ASSERT_EQ(mmlib::ulMMVipQueryDevice(mm.get(), &q), 0u);
  EXPECT_EQ(q.handle, first + 1);
  EXPECT_EQ(q.capabilities, MMVIP_CAPABILITIES);
  for (ULONG i = 0, h = q.handle; i < 4; ++i) h = Open(0, kIds0, h);
  q.handle = 0;
  EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm.get(), &q), MMVIP_RESULT_BUSY);  // six entries taken
  EXPECT_EQ(q.status, MMVIP_STATUS_ARMED);
  MM_VIP_QUERY close{};
  close.function = MMVIP_CLOSE;
  close.ids = kIds0;
  close.handle = first;
  EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm.get(), &close), 0u);
  EXPECT_EQ(mmlib::ulMMVipQueryDevice(mm.get(), &close), MMVIP_RESULT_NO_DEVICE);
}

TEST_F(MmVip, SingleAccessesByWidth) {
  const ULONG h = Open(2, kIds2);
  host.devices[2][0x40] = 0x89ABCDEF;
  struct Case {
    ULONG flags;
    ULONG result, status, value;
  } cases[] = {
      {MMVIP_FLAG_REGISTER | 4, 0, 1, 0x89ABCDEF},
      {MMVIP_FLAG_REGISTER | 2, 0, 1, 0xCDEF},
      {MMVIP_FLAG_REGISTER | 1, 0, 1, 0xEF},
      {MMVIP_FLAG_REGISTER | 3, MMVIP_RESULT_BUSY, MMVIP_STATUS_INVALID, 0},
      {4, MM_STATUS_INVALID_REQUEST, MMVIP_STATUS_INVALID, 0xFFFF},  // neither register nor FIFO port
  };
  for (const Case& c : cases) {
    MM_VIP_REQUEST r = Request(h, MMVIP_READ, c.flags, 0x40);
    r.value = 0xFFFF;
    EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), c.result) << c.flags;
    EXPECT_EQ(r.status, c.status) << c.flags;
    EXPECT_EQ(r.value, c.value) << c.flags;
  }
  MM_VIP_REQUEST w = Request(h, MMVIP_WRITE, MMVIP_FLAG_REGISTER | 2, 0x44);
  w.value = 0x12345678;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &w), 0u);
  EXPECT_EQ(host.devices[2][0x44], 0x5678u);
  // A single write refused by its flag leaves the status as the caller set it.
  MM_VIP_REQUEST refused = Request(h, MMVIP_WRITE, MMVIP_FLAG_REGISTER | MMVIP_FLAG_NO_SINGLE_WRITE | 4, 0x48);
  refused.status = 0x77;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &refused), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(refused.status, 0x77u);
  EXPECT_EQ(host.devices[2].count(0x48), 0u);
  // Ports above 16 and unknown handles.
  MM_VIP_REQUEST port = Request(h, MMVIP_READ, MMVIP_FLAG_FIFO_PORT | 4, 17);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &port), MM_STATUS_INVALID_REQUEST);
  MM_VIP_REQUEST unknown = Request(h + 9, MMVIP_READ, MMVIP_FLAG_REGISTER | 4, 0x40);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &unknown), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(unknown.status, MMVIP_STATUS_OFF);
}

TEST_F(MmVip, ATimeoutRedetectsAndMovesOpenHandlesWithTheirDevice) {
  const ULONG h = Open(2, kIds2);
  // The board's device 2 now answers as device 3 (and 2 is gone).
  host.devices[3] = host.devices[2];
  host.devices.erase(2);
  MM_VIP_REQUEST r = Request(h, MMVIP_READ, MMVIP_FLAG_REGISTER | 4, 0);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), MMVIP_RESULT_BUSY);
  EXPECT_EQ(r.status, MMVIP_TIMED_OUT);
  EXPECT_EQ(mm->lib.vip.vipDevices[3].deviceId, 0x1234u);
  EXPECT_EQ(mm->lib.vip.vipDevices[2].deviceId, 0u);
  r = Request(h, MMVIP_READ, MMVIP_FLAG_REGISTER | 4, 0);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), 0u);
  EXPECT_EQ(r.value, 0x12345678u);
  // A host that stays busy ends the wait after 100 ms of virtual time, as a timeout.
  host.busy = true;
  r = Request(h, MMVIP_WRITE, MMVIP_FLAG_REGISTER | 4, 0x40);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), MMVIP_RESULT_BUSY);
  EXPECT_EQ(r.status, MMVIP_TIMED_OUT);
}

TEST_F(MmVip, DeferredAccessesRunAtOnceWhileNoChannelIsBusyElseWait) {
  const ULONG h = Open(0, kIds0);
  MM_VIP_REQUEST w = Request(h, MMVIP_WRITE_FIFO, MMVIP_FLAG_REGISTER | 4, 0x50);
  w.data = 0xCAFE;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &w), 0u);
  EXPECT_EQ(w.status, 1u);
  EXPECT_EQ(host.devices[0][0x50], 0xCAFEu);
  // A channel in use: the entries wait; nine fit, the tenth is refused.
  mm->lib.vip.vipChannelCount[1] = 1;
  std::vector<ULONG> results(9, 0);
  for (ULONG i = 0; i < 9; ++i) {
    MM_VIP_REQUEST r = Request(h, MMVIP_READ_FIFO, MMVIP_FLAG_REGISTER | 4, 0);
    r.data = reinterpret_cast<ULONG_PTR>(&results[i]);
    ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), 0u) << i;
    EXPECT_EQ(r.status, MMVIP_STATUS_QUEUED) << i;
  }
  MM_VIP_REQUEST tenth = Request(h, MMVIP_WRITE_FIFO, MMVIP_FLAG_REGISTER | 4, 0x54);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &tenth), MMVIP_RESULT_BUSY);
  EXPECT_EQ(tenth.status, MMVIP_STATUS_NO_ROOM);
  EXPECT_EQ(results[0], 0u);
  // Once the channels are idle the next request runs the queue first, in order.
  mm->lib.vip.vipChannelCount[1] = 0;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &tenth), 0u);
  for (ULONG i = 0; i < 9; ++i) EXPECT_EQ(results[i], 0x0E207E55u) << i;
  // Refusals: no result address for a read, flag 0x80.
  MM_VIP_REQUEST noAddress = Request(h, MMVIP_READ_FIFO, MMVIP_FLAG_REGISTER | 4, 0);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &noAddress), MM_STATUS_INVALID_REQUEST);
  MM_VIP_REQUEST refused = Request(h, MMVIP_WRITE_FIFO, MMVIP_FLAG_REGISTER | MMVIP_FLAG_NO_DEFERRED | 4, 0x58);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &refused), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(host.devices[0].count(0x58), 0u);
}

TEST_F(MmVip, IndirectReadsWaitForTheReadyBit) {
  const ULONG h = Open(0, kIds0);
  host.devices[0][44] = 0x2000000;
  host.devices[0][792] = 0;
  ULONG value = 0;
  MM_VIP_REQUEST r = Request(h, MMVIP_READ_INDIRECT, MMVIP_FLAG_REGISTER | 4, 0x1C);
  r.data = reinterpret_cast<ULONG_PTR>(&value);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), 0u);
  EXPECT_EQ(r.status, 1u);
  // The index went to 792 and 128 to 788, then the ready value back to 44; 792 reads the index here.
  ASSERT_GE(host.writes.size(), 3u);
  EXPECT_EQ(host.writes[host.writes.size() - 3].address, 792u);
  EXPECT_EQ(host.writes[host.writes.size() - 2].value, 128u);
  EXPECT_EQ(host.writes.back().address, 44u);
  EXPECT_EQ(value, 0x1Cu);
}

TEST_F(MmVip, FlatnessLooksAtSamplePairsOfBothChannels) {
  auto pairs = [](ULONG n, int a, int b) {
    std::vector<SHORT> s;
    for (ULONG i = 0; i < n; ++i) {
      s.push_back(static_cast<SHORT>(a * (i % 2 ? 1 : -1)));
      s.push_back(static_cast<SHORT>(b * (i % 2 ? 1 : -1)));
    }
    return s;
  };
  struct Case {
    const char* what;
    std::vector<SHORT> samples;
    BOOL flat;
  } cases[] = {
      {"silence", pairs(200, 0, 0), TRUE},
      {"within 16 of the mean", pairs(200, 16, 16), TRUE},
      {"a tone on the second channel", pairs(200, 0, 3000), FALSE},
      {"no pair", std::vector<SHORT>(1, 9000), TRUE},
      {"nine loud pairs", pairs(9, 3000, 0), TRUE},
      {"ten loud pairs", pairs(10, 3000, 0), FALSE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(mmlib::bMMVipSignalIsFlat(c.samples.data(), static_cast<ULONG>(c.samples.size())), c.flat) << c.what;
}

// The check counts the device's finished FIFO transfers and judges the buffer of the last one it waits for.
TEST_F(MmVip, TheArmedFlatnessCheckJudgesTheSecondHalfOfTheNthBuffer) {
  const ULONG h = Open(0, kIds0);
  PMDL mdl = Buffer(4096);
  mdl->ByteCount = 1600;  // the client's buffer, exactly
  auto* buffer = static_cast<UCHAR*>(mdl->MappedSystemVa);
  std::memset(buffer, 0, 1600);
  // A loud first half and a quiet second half: flat.
  for (ULONG i = 0; i < 800; i += 2) buffer[i + 1] = (i / 4) % 2 ? 0x40 : 0xC0;
  ULONG result = 0xFF;
  MM_VIP_REQUEST arm = Request(h, MMVIP_FLATNESS, 0, 2);
  arm.data = reinterpret_cast<ULONG_PTR>(&result);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &arm), 0u);
  EXPECT_EQ(arm.status, MMVIP_STATUS_QUEUED);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &arm), MMVIP_RESULT_BUSY);
  EXPECT_EQ(arm.status, MMVIP_STATUS_ARMED);
  auto finished = [&] {
    MM_VIP_REQUEST r = Fifo(h, MMVIP_READ_FIFO, 1, mdl, 1600);
    ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), 0u);
    Complete(r.id & 0xF ? (r.id & 0xF) - 1 : 0);
  };
  finished();
  EXPECT_EQ(result, 0xFFu);  // one of two
  finished();
  EXPECT_EQ(result, 1u);
  // Armed again, the tone in the second half.
  for (ULONG i = 800; i < 1600; i += 2) buffer[i + 1] = (i / 4) % 2 ? 0x40 : 0xC0;
  arm = Request(h, MMVIP_FLATNESS, 0, 1);
  arm.data = reinterpret_cast<ULONG_PTR>(&result);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &arm), 0u);
  finished();
  EXPECT_EQ(result, 0u);
}

TEST_F(MmVip, OwnershipIsHandedBackAndForthAsTheTableSays) {
  auto find = [&](ULONG function, ULONG handle) {
    MM_VIP_FIND f{};
    f.function = function;
    f.ids = kIds2;
    f.handle = handle;
    EXPECT_EQ(mmlib::ulMMVipFindDevice(mm.get(), &f), 0u);
    return f;
  };
  EXPECT_EQ(find(0, 0).secondIdHigh, 0xAAAAu);
  const ULONG a = find(1, 0).handle, b = find(1, a).handle;
  ASSERT_EQ(a, 0x69u);
  ASSERT_EQ(b, 0x6Au);
  struct Step {
    ULONG handle, type;
    ULONG status, stateSeen, lockAfter, stateAfter;
  } steps[] = {
      {a, 3, 0, 0, 1, 1},  // a owns it
      {b, 3, 5, 1, 1, 1},  // b is refused; the lock stays held
      {b, 5, 3, 1, 1, 1},  // only the owner releases
      {a, 5, 0, 1, 0, 2},  // a lends it
      {b, 3, 5, 2, 0, 2},  // lent: type 3 refused, the lock free again
      {b, 7, 0, 2, 1, 2},  // b borrows
      {a, 8, 3, 2, 1, 2},  // only the borrower gives back
      {b, 8, 0, 2, 0, 2},
      {a, 6, 0, 2, 0, 0},  // reset while the lock is free
      {a, 3, 0, 0, 1, 1},
      {b, 6, 3, 1, 1, 1},  // no reset while held
      {a, 4, 0, 1, 0, 3},  // released for good
      {b, 3, 0, 3, 1, 1},
  };
  for (const Step& s : steps) {
    MM_VIP_OWNERSHIP o{};
    o.type = s.type;
    o.handle = s.handle;
    EXPECT_EQ(mmlib::ulMMVipTransfer(mm.get(), &o), 0u);
    EXPECT_EQ(o.status, s.status) << s.type;
    EXPECT_EQ(o.ownerState, s.stateSeen) << s.type;
    EXPECT_EQ(mm->lib.vip.vipOwnerLock, s.lockAfter) << s.type;
    EXPECT_EQ(mm->lib.vip.vipOwnerState, s.stateAfter) << s.type;
  }
  MM_VIP_OWNERSHIP stranger{};
  stranger.type = 9;
  stranger.handle = 0x99;
  EXPECT_EQ(mmlib::ulMMVipTransfer(mm.get(), &stranger), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(stranger.status, 1u);
  find(2, a);
  MM_VIP_OWNERSHIP closed{};
  closed.type = 9;
  closed.handle = a;
  EXPECT_EQ(mmlib::ulMMVipTransfer(mm.get(), &closed), MM_STATUS_INVALID_REQUEST);
}

// A client that closes its handle while it holds the device (owns it, or has borrowed it) gives it up as
// its own release would: the other client can take the device afterwards.
TEST_F(MmVip, AClientThatClosesWhileHoldingTheDeviceGivesItUp) {
  auto find = [&](ULONG function, ULONG handle) {
    MM_VIP_FIND f{};
    f.function = function;
    f.ids = kIds2;
    f.handle = handle;
    EXPECT_EQ(mmlib::ulMMVipFindDevice(mm.get(), &f), 0u);
    return f.handle;
  };
  auto step = [&](ULONG handle, ULONG type) {
    MM_VIP_OWNERSHIP o{};
    o.type = type;
    o.handle = handle;
    EXPECT_EQ(mmlib::ulMMVipTransfer(mm.get(), &o), 0u);
    return o.status;
  };
  struct Case {
    const char* what;
    bool lend;     // the staying client lent the device first
    ULONG takes;   // the request type each client takes the device with
  } cases[] = {
      {"an owner", false, 3},
      {"a borrower", true, 7},
  };
  for (const Case& c : cases) {
    const ULONG stayer = find(1, 0), leaver = find(1, stayer);
    if (c.lend) {
      ASSERT_EQ(step(stayer, 3), 0u) << c.what;
      ASSERT_EQ(step(stayer, 5), 0u) << c.what;
    }
    ASSERT_EQ(step(leaver, c.takes), 0u) << c.what;
    EXPECT_EQ(step(stayer, c.takes), 5u) << c.what << ": held by the other client";
    find(2, leaver);
    EXPECT_EQ(step(stayer, c.takes), 0u) << c.what << ": given up with the handle";
    EXPECT_EQ(mm->lib.vip.vipOwner, stayer) << c.what;
    // Back to a free device for the next case.
    EXPECT_EQ(step(stayer, c.takes == 3 ? 4 : 8), 0u) << c.what;
    EXPECT_EQ(step(stayer, 6), 0u) << c.what;
    find(2, stayer);
  }
}

TEST_F(MmVip, TheSharedBufferIsTheGrantedFifoMemoryAndKeepsItsFirstLength) {
  std::vector<UCHAR> fifo(4096, 0);
  mm->lib.grants.vipFifo = fifo.data();
  mm->lib.grants.vipFifoLength = 4096;
  MM_VIP_FIND f{};
  f.function = 1;
  f.ids = kIds0;
  ASSERT_EQ(mmlib::ulMMVipFindDevice(mm.get(), &f), 0u);
  std::vector<UCHAR> mine(100, 0x5A);
  MM_VIP_OWNERSHIP set{};
  set.type = 11;
  set.handle = f.handle;
  set.sharedBuffer = mine.data();
  set.sharedLength = 100;
  ASSERT_EQ(mmlib::ulMMVipTransfer(mm.get(), &set), 0u);
  EXPECT_EQ(set.status, 0u);
  EXPECT_EQ(fifo[99], 0x5A);
  EXPECT_EQ(fifo[100], 0);
  MM_VIP_OWNERSHIP get{};
  get.type = 10;
  get.handle = f.handle;
  get.sharedLength = 3000;
  ASSERT_EQ(mmlib::ulMMVipTransfer(mm.get(), &get), 0u);
  EXPECT_EQ(get.sharedBuffer, fifo.data());
  EXPECT_EQ(get.sharedLength, 100u);
  set.sharedLength = 200;  // longer than the assigned buffer
  EXPECT_EQ(mmlib::ulMMVipTransfer(mm.get(), &set), MMVIP_RESULT_REFUSED);
  EXPECT_EQ(set.status, 6u);
}

TEST_F(MmVip, AFifoReadRunsOnAChannelAndCallsItsRoutineWhenTheEngineFinishes) {
  const ULONG h = Open(2, kIds2);
  PMDL mdl = Buffer(8192);
  MM_VIP_REQUEST r = Fifo(h, MMVIP_READ_FIFO, 16, mdl, 6000);  // port 16 is FIFO port 0
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), 0u);
  EXPECT_EQ(r.status, MMVIP_STATUS_QUEUED);
  EXPECT_EQ(r.id & 0xFF, 0x81u);                  // code 8, engine 1: channel 0
  EXPECT_EQ(host.regs[772], (2u << 6) | 0x30);    // the channel's FIFO address word
  EXPECT_EQ(host.regs[776], 6000u);               // counted at the start
  EXPECT_EQ(mm->lib.vip.vipChannelCount[0], 1u);
  MM_VIP_REQUEST st = Request(h, MMVIP_STATUS, 0, 0);
  st.id = r.id;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &st), 0u);
  EXPECT_EQ(st.status, MMVIP_STATUS_QUEUED);  // running
  // A deferred write waits for the channel.
  MM_VIP_REQUEST w = Request(h, MMVIP_WRITE_FIFO, MMVIP_FLAG_REGISTER | 4, 0x60);
  w.data = 0xBEEF;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &w), 0u);
  EXPECT_EQ(w.status, MMVIP_STATUS_QUEUED);
  EXPECT_EQ(host.devices[2].count(0x60), 0u);
  Complete(0);
  EXPECT_EQ(Events(), (std::vector<Event>{{r.id, 0x77, 1, 6000}}));
  EXPECT_EQ(mm->lib.vip.vipChannelCount[0], 0u);
  EXPECT_EQ(host.devices[2][0x60], 0xBEEFu);  // the queue ran at the completion
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &st), MM_STATUS_INVALID_REQUEST);  // freed with its routine
}

// A streaming client calls the service again from its routines: the finished transfer's routine asks its
// status and queues the next buffer, a deferred access's routine reads a register, the flatness check's
// routine reads one, and a cancel's routine asks the status of what it cancelled. Each is served; the
// routines run at DISPATCH_LEVEL.
struct Reentry {
  MM_CONTEXT* mm;
  ULONG handle;
  PMDL mdl;
  std::vector<std::array<ULONG, 4>> heard;  // {event, status or result, irql, value}
  ULONG next = 0;                           // the id of the transfer queued from the routine
};
Reentry* g_reentry = nullptr;
MM_VIP_REQUEST Again(ULONG type, ULONG flags, ULONG address) {
  MM_VIP_REQUEST r{};
  r.type = type;
  r.handle = g_reentry->handle;
  r.flags = flags;
  r.address = address;
  return r;
}
void CallsBack(ULONG id, ULONG value, ULONG event, ULONG) {
  Reentry& e = *g_reentry;
  const ULONG irql = KeGetCurrentIrql();
  if (value == 1) {  // a finished FIFO read: its status, then the next buffer
    MM_VIP_REQUEST st = Again(MMVIP_STATUS, 0, 0);
    st.id = id;
    const ULONG status = mmlib::ulMMVipRequest(e.mm, &st);
    MM_VIP_REQUEST fifo = Again(MMVIP_READ_FIFO, MMVIP_FLAG_FIFO_PORT | 4, 1);
    fifo.data = reinterpret_cast<ULONG_PTR>(e.mdl);
    fifo.byteCount = 64;
    fifo.routine = CallsBack;
    fifo.value = 8;  // cancelled below
    const ULONG queued = mmlib::ulMMVipRequest(e.mm, &fifo);
    e.next = fifo.id;
    e.heard.push_back({event, status, irql, queued == 0 ? fifo.status : queued});
    return;
  }
  if (value == 8) {  // a cancel: the status of what it cancelled
    MM_VIP_REQUEST st = Again(MMVIP_STATUS, 0, 0);
    st.id = id;
    mmlib::ulMMVipRequest(e.mm, &st);
    e.heard.push_back({event, st.status, irql, value});
    return;
  }
  // A deferred access or the flatness check: a single register read.
  MM_VIP_REQUEST read = Again(MMVIP_READ, MMVIP_FLAG_REGISTER | 4, 0);
  const ULONG result = mmlib::ulMMVipRequest(e.mm, &read);
  e.heard.push_back({event, result, irql, read.value});
}

TEST_F(MmVip, ClientRoutinesMayCallTheServiceAgain) {
  Reentry e{mm.get(), Open(0, kIds0), Buffer(4096), {}};
  g_reentry = &e;
  ULONG flat = 0xFF;
  MM_VIP_REQUEST arm = Request(e.handle, MMVIP_FLATNESS, 0, 1);
  arm.data = reinterpret_cast<ULONG_PTR>(&flat);
  arm.routine = CallsBack;
  arm.value = 15;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &arm), 0u);
  MM_VIP_REQUEST fifo = Fifo(e.handle, MMVIP_READ_FIFO, 1, e.mdl, 64);
  fifo.routine = CallsBack;
  fifo.value = 1;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &fifo), 0u);
  // A deferred read waits for the channel and runs at the completion.
  ULONG read = 0;
  MM_VIP_REQUEST deferred = Request(e.handle, MMVIP_READ_FIFO, MMVIP_FLAG_REGISTER | 4, 4);
  deferred.data = reinterpret_cast<ULONG_PTR>(&read);
  deferred.routine = CallsBack;
  deferred.value = 6;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &deferred), 0u);
  ASSERT_EQ(deferred.status, MMVIP_STATUS_QUEUED);

  Complete(0);
  using H = std::array<ULONG, 4>;
  // The flatness check's routine, then the transfer's, then the deferred access's.
  EXPECT_EQ(e.heard, (std::vector<H>{{0, 0, DISPATCH_LEVEL, 0x0E207E55},
                                     {1, MM_STATUS_INVALID_REQUEST, DISPATCH_LEVEL, MMVIP_STATUS_QUEUED},
                                     {1, 0, DISPATCH_LEVEL, 0x0E207E55}}));
  EXPECT_EQ(read, 0x00010002u);
  EXPECT_NE(e.next, 0u) << "the next buffer was queued from the routine";

  // The buffer queued from the routine, cancelled: its routine asks the status of what it cancelled.
  e.heard.clear();
  MM_VIP_REQUEST cancelling = Request(e.handle, MMVIP_CANCEL, MMVIP_FLAG_CANCEL_ROUTINE, 0);
  cancelling.id = e.next;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &cancelling), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(cancelling.status, 0u);
  ASSERT_EQ(e.heard.size(), 1u);
  EXPECT_EQ(e.heard[0][0], 2u) << "told of the cancel";
  EXPECT_EQ(e.heard[0][2], static_cast<ULONG>(DISPATCH_LEVEL));
  g_reentry = nullptr;
}

// On an adapter whose transfers go through the PCI-GART, a FIFO transfer whose system side cannot be
// entered there does not start: on an idle channel its request is refused at once; waiting behind
// another, its routine hears it as cancelled with nothing moved. Either way its slot and its channel are
// free again.
TEST_F(MmVip, AFifoTransferTheEngineCannotStartFreesItsSlotAndChannel) {
  ASSERT_NO_FATAL_FAILURE(StartOnPciGartAdapter());
  const ULONG h = Open(2, kIds2);
  PMDL mdl = Buffer(4096);
  mmtest::Fake().gartRefuses = true;
  MM_VIP_REQUEST now = Fifo(h, MMVIP_READ_FIFO, 3, mdl, 128);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &now), MMVIP_RESULT_BUSY);
  EXPECT_EQ(now.status, MMVIP_STATUS_NO_ROOM);
  EXPECT_EQ(mm->lib.vip.vipChannelCount[0], 0u);
  for (const MM_VIP_SLOT& slot : mm->lib.vip.vipDevices[2].slots) EXPECT_EQ(slot.state, MMVIP_SLOT_FREE);

  mmtest::Fake().gartRefuses = false;
  MM_VIP_REQUEST first = Fifo(h, MMVIP_READ_FIFO, 3, mdl, 128), second = Fifo(h, MMVIP_READ_FIFO, 3, mdl, 128);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &first), 0u);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &second), 0u);
  ASSERT_EQ(mm->lib.vip.vipChannelCount[0], 2u) << "one channel: the second waits behind the first";
  mmtest::Fake().gartRefuses = true;
  Complete(0);
  EXPECT_EQ(Events(), (std::vector<Event>{{first.id, 0x77, 1, 128}, {second.id, 0x77, 2, 0}}));
  EXPECT_EQ(mm->lib.vip.vipChannelCount[0], 0u);
  for (const MM_VIP_SLOT& slot : mm->lib.vip.vipDevices[2].slots) EXPECT_EQ(slot.state, MMVIP_SLOT_FREE);
  for (const MM_TRANSFER_LIST_SLOT& slot : mm->lib.transfers.slots) EXPECT_EQ(slot.id, 0u);
  mmtest::Fake().gartRefuses = false;
  MM_VIP_REQUEST again = Fifo(h, MMVIP_READ_FIFO, 3, mdl, 128);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &again), 0u);
}

TEST_F(MmVip, FifoRefusalsLeaveTheSlotFree) {
  const ULONG h = Open(0, kIds0);
  PMDL mdl = Buffer(4096);
  struct Case {
    const char* what;
    ULONG port, flags, bytes;
  } cases[] = {
      {"port 17", 17, MMVIP_FLAG_FIFO_PORT | 4, 64},
      {"no FIFO-port flag", 1, 4, 64},
      {"more than the MDL holds", 1, MMVIP_FLAG_FIFO_PORT | 4, 8192},
      {"nothing to move", 1, MMVIP_FLAG_FIFO_PORT | 4, 0},
  };
  for (const Case& c : cases) {
    MM_VIP_REQUEST r = Fifo(h, MMVIP_WRITE_FIFO, c.port, mdl, c.bytes);
    r.flags = c.flags;
    EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), MM_STATUS_INVALID_REQUEST) << c.what;
    EXPECT_EQ(r.status, MMVIP_STATUS_INVALID) << c.what;
  }
  // Four channels busy with four addresses; a fifth address finds none.
  for (ULONG port = 0; port < 4; ++port) {
    MM_VIP_REQUEST r = Fifo(h, MMVIP_READ_FIFO, port, mdl, 64);
    ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), 0u) << port;
  }
  const ULONG other = Open(2, kIds2);
  MM_VIP_REQUEST fifth = Fifo(other, MMVIP_WRITE_FIFO, 5, mdl, 64);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &fifth), MMVIP_RESULT_BUSY);
  EXPECT_EQ(fifth.status, MMVIP_STATUS_NO_ROOM);
  for (const MM_VIP_SLOT& slot : mm->lib.vip.vipDevices[2].slots) EXPECT_EQ(slot.state, MMVIP_SLOT_FREE);
  for (const MM_VIP_SLOT& slot : mm->lib.vip.vipDevices[0].slots) EXPECT_EQ(slot.state, MMVIP_SLOT_RUNNING);
  // All four slots of device 0 are taken now.
  MM_VIP_REQUEST again = Fifo(h, MMVIP_READ_FIFO, 0, mdl, 64);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &again), MMVIP_RESULT_BUSY);
  EXPECT_EQ(again.status, MMVIP_STATUS_NO_ROOM);
}

TEST_F(MmVip, CancelBeforeTheStartWithdrawsItAndStatusThenFreesTheSlot) {
  const ULONG h = Open(0, kIds0);
  PMDL mdl = Buffer(4096);
  MM_VIP_REQUEST first = Fifo(h, MMVIP_READ_FIFO, 2, mdl, 128);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &first), 0u);
  MM_VIP_REQUEST second = Fifo(h, MMVIP_READ_FIFO, 2, mdl, 128);  // same address: same channel, waits
  second.status = MMVIP_DELAYED_START;
  second.flags |= MMVIP_FLAG_CANCEL_ROUTINE;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &second), 0u);
  EXPECT_EQ(mm->lib.vip.vipChannelCount[0], 2u);
  MM_VIP_REQUEST cancel = Request(h, MMVIP_CANCEL, MMVIP_FLAG_CANCEL_ROUTINE, 0);
  cancel.id = second.id;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &cancel), MM_STATUS_INVALID_REQUEST);  // cancel always answers so
  EXPECT_EQ(cancel.status, 0u);
  EXPECT_EQ(cancel.byteCount, 0u);
  EXPECT_EQ(mm->lib.vip.vipChannelCount[0], 1u);
  EXPECT_EQ(Events(), (std::vector<Event>{{second.id, 0x77, 2, 0}}));
  MM_TRANSFER_REQUEST gone{};
  gone.request = MMXFER_STATUS;
  gone.id = second.id;
  EXPECT_EQ(mmlib::ulMMTransfer(mm.get(), &gone), MM_STATUS_NOT_FOUND);
  MM_VIP_REQUEST st = Request(h, MMVIP_STATUS, 0, 0);
  st.id = second.id;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &st), 0u);
  EXPECT_EQ(st.status, 2u);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &st), MM_STATUS_INVALID_REQUEST);
  // The running one cancelled: the bytes it moved, the channel reset, the engine free again.
  host.regs[780] = 28;  // bytes still to move
  cancel.id = first.id;
  cancel.flags = 0;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &cancel), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(cancel.status, 0u);
  EXPECT_EQ(cancel.byteCount, 100u);
  EXPECT_EQ(mm->lib.vip.vipChannelCount[0], 0u);
  EXPECT_EQ(mm->lib.transfers.engines[1].free, 1u);
  EXPECT_EQ(mm->lib.transfers.engines[1].pending, 0u);
}

// Register lists on the VIP family: the field parity comes from the video decoder on the VIP bus, which
// the start finds and opens and the stop closes.
TEST_F(MmVip, RegisterListsOnTheVipFamilyFollowTheDecodersFieldParity) {
  // Write the pairs, wait for parity 1, ring of 4.
  ULONG parameters[16] = {0x100000 | 0x1000000 | 0x4000000 | 0x800000 | 0x8000000};
  parameters[5] = 4;
  parameters[6] = 1;
  ULONG out[4] = {};
  mm->familyCode = 8;
  EXPECT_EQ(SendPrivate(MMREQ_REGLIST_START, parameters, sizeof parameters, out), MMREQ_REFUSED) << "no decoder yet";
  ASSERT_EQ(SendPrivate(MMREQ_REGLIST_STOP, nullptr, 0, out), 0u);

  host.devices[1] = {{0, 0x0E307E55}, {4, 0}, {12, 0x1}, {164, 0}};
  Start();
  mm->familyCode = 8;
  ASSERT_EQ(SendPrivate(MMREQ_REGLIST_START, parameters, sizeof parameters, out), 0u);
  EXPECT_NE(mm->lib.regList.vipHandle, 0u);
  ULONG entry[34] = {0, 1, 300, 7};
  ASSERT_EQ(SendPrivate(MMREQ_REGLIST_WRITE_SYNC, entry, sizeof entry, out), 0u);
  auto field = [&](std::uint32_t parity) {
    host.devices[1][164] = parity;
    FieldInterrupt();
  };
  field(0);
  EXPECT_EQ(host.regs[300], 0u) << "the decoder reports the other field";
  field(1);
  EXPECT_EQ(host.regs[300], 7u);
  ASSERT_EQ(SendPrivate(MMREQ_REGLIST_STOP, nullptr, 0, out), 0u);
  EXPECT_EQ(mm->lib.regList.vipHandle, 0u);
  for (const MM_VIP_HANDLE& h : mm->lib.vip.vipHandles) EXPECT_EQ(h.handle, 0u) << "the decoder was closed";
}

// A VIP access that times out reports its error while the request lock is held, where the registry
// cannot be reached: the report is written once the client's request returns to its passive-level
// caller. A client that asks from dispatch level leaves the report for the next passive-level entry.
TEST_F(MmVip, ATimeoutsErrorReportIsWrittenAtPassiveLevel) {
  mmtest::Fake().SetDword("\\eRecordEnable", 1);
  ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_LIBRARY), 0u);
  MM_PRIVATE_INTERFACE_24 record{MM_PRIVATE_INTERFACE_24_SIZE, MMVIP_VERSION, nullptr, {}, {}};
  PVOID answer = &record;
  vMMQueryPrivateInterface(mm.get(), &MM_VIP_INTERFACE, &answer);
  ASSERT_EQ(answer, &record);
  auto query = reinterpret_cast<ULONG (*)(PVOID, PVOID)>(record.Routine[0]);
  auto request = reinterpret_cast<ULONG (*)(PVOID, PVOID)>(record.Routine[1]);
  auto open = [&](ULONG device, ULONG ids) {
    MM_VIP_QUERY q{};
    q.function = MMVIP_OPEN;
    q.device = device;
    q.ids = ids;
    EXPECT_EQ(query(record.Context, &q), 0u);
    return q.handle;
  };
  const ULONG h0 = open(0, kIds0), h2 = open(2, kIds2);
  const std::string first = "ZELeRecord\\eRecord_01\\Error_0X00000000";

  host.stuck[2] = true;
  MM_VIP_REQUEST read = Request(h2, MMVIP_READ, MMVIP_FLAG_REGISTER | 4, 0x40);
  EXPECT_EQ(request(record.Context, &read), MMVIP_RESULT_BUSY);
  EXPECT_EQ(read.status, MMVIP_TIMED_OUT);
  EXPECT_EQ(mmtest::Fake().raisedWrites, std::vector<std::string>{}) << "nothing written under the request lock";
  EXPECT_EQ(mmtest::Fake().Dword(first), MMVIP_ERROR_READ);
  EXPECT_EQ(mmtest::Fake().Bytes("ZELeRecord\\eRecord_01\\Error_Time_0X00000000").size(), 8u);
  const ULONG written = ulERecRingIndex(0);
  EXPECT_GE(written, 1u);

  // From dispatch level (a client's DPC): the report waits, then the next passive entry writes it.
  host.stuck[0] = true;
  MM_VIP_REQUEST write = Request(h0, MMVIP_WRITE, MMVIP_FLAG_REGISTER | 4, 0x40);
  KIRQL old;
  KeRaiseIrql(DISPATCH_LEVEL, &old);
  EXPECT_EQ(request(record.Context, &write), MMVIP_RESULT_BUSY);
  KeLowerIrql(old);
  EXPECT_EQ(ulERecRingIndex(0), written) << "kept while the caller is above passive level";
  MM_VIP_QUERY ask{};
  ask.function = MMVIP_QUERY;
  ask.device = 0;
  query(record.Context, &ask);
  EXPECT_GT(ulERecRingIndex(0), written);
  char name[64];
  std::snprintf(name, sizeof name, "ZELeRecord\\eRecord_01\\Error_0X%08X", written);
  EXPECT_EQ(mmtest::Fake().Dword(name), MMVIP_ERROR_WRITE);
  EXPECT_EQ(mmtest::Fake().raisedWrites, std::vector<std::string>{});
}

// The register lists' field interrupt reads the decoder's parity over VIP inside the interrupt service:
// a read that times out there is reported without stopping the machine and written by the client's next
// request, at passive level.
TEST_F(MmVip, AParityReadThatTimesOutInTheInterruptIsRecordedAfterwards) {
  mmtest::Fake().SetDword("\\eRecordEnable", 1);
  ASSERT_EQ(ulERecRegisterModule(EREC_MODULE_LIBRARY), 0u);
  host.devices[1] = {{0, 0x0E307E55}, {4, 0}, {12, 0x1}, {164, 0}};
  Start();
  mm->familyCode = 8;
  ULONG parameters[16] = {0x100000 | 0x1000000 | 0x4000000 | 0x800000 | 0x8000000};
  parameters[5] = 4;
  parameters[6] = 1;
  ULONG out[4] = {};
  ASSERT_EQ(SendPrivate(MMREQ_REGLIST_START, parameters, sizeof parameters, out), 0u);
  ULONG entry[34] = {0, 1, 300, 7};
  ASSERT_EQ(SendPrivate(MMREQ_REGLIST_WRITE_SYNC, entry, sizeof entry, out), 0u);
  const ULONG before = ulERecRingIndex(0);

  host.stuck[1] = true;
  FieldInterrupt(DEVICE_LEVEL);  // where the video port runs the interrupt service
  EXPECT_EQ(host.regs[300], 0u);
  EXPECT_EQ(ulERecRingIndex(0), before) << "nothing written from the interrupt service";

  ASSERT_EQ(SendPrivate(MMREQ_REGLIST_WRITE_SYNC, entry, sizeof entry, out), 0u);  // the client's next list
  EXPECT_EQ(ulERecRingIndex(0), before + 1);
  char name[64];
  std::snprintf(name, sizeof name, "ZELeRecord\\eRecord_01\\Error_0X%08X", before);
  EXPECT_EQ(mmtest::Fake().Dword(name), MMVIP_ERROR_READ);
  EXPECT_EQ(mmtest::Fake().raisedWrites, std::vector<std::string>{});
  SendPrivate(MMREQ_REGLIST_STOP, nullptr, 0, out);
}

// Two drivers each open their first handle (no previous one to give): each gets a handle of its own, from
// either interface, and each handle's accesses reach its own device.
TEST_F(MmVip, TwoDriversOpeningTheirFirstHandleGetHandlesOfTheirOwn) {
  const ULONG decoder = Open(0, kIds0), other = Open(2, kIds2);
  EXPECT_EQ(decoder, 0x69u);
  EXPECT_NE(other, decoder);
  MM_VIP_FIND f{};
  f.function = 1;
  f.ids = kIds2;
  ASSERT_EQ(mmlib::ulMMVipFindDevice(mm.get(), &f), 0u);
  EXPECT_NE(f.handle, decoder);
  EXPECT_NE(f.handle, other);
  for (const auto& [handle, ids] : {std::pair{decoder, 0x0E207E55u}, std::pair{other, 0x12345678u}}) {
    MM_VIP_REQUEST r = Request(handle, MMVIP_READ, MMVIP_FLAG_REGISTER | 4, 0);
    ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), 0u);
    EXPECT_EQ(r.value, ids) << std::hex << handle;
  }
}

// A deferred write queued behind a FIFO read runs once a cancel of that read leaves every channel idle,
// as it would when the read finished: the value is written and its routine called.
TEST_F(MmVip, ACancelThatLeavesTheChannelsIdleRunsTheDeferredAccesses) {
  const ULONG h = Open(2, kIds2);
  PMDL mdl = Buffer(8192);
  MM_VIP_REQUEST r = Fifo(h, MMVIP_READ_FIFO, 16, mdl, 6000);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), 0u);
  MM_VIP_REQUEST w = Request(h, MMVIP_WRITE_FIFO, MMVIP_FLAG_REGISTER | 4, 0x60);
  w.data = 0xBEEF;
  w.routine = Finished;
  w.value = 0x55;
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &w), 0u);
  ASSERT_EQ(w.status, MMVIP_STATUS_QUEUED);
  host.regs[780] = 1000;  // bytes still to move
  MM_VIP_REQUEST cancel = Request(h, MMVIP_CANCEL, 0, 0);
  cancel.id = r.id;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &cancel), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(cancel.status, 0u);
  EXPECT_EQ(cancel.byteCount, 5000u);
  EXPECT_EQ(host.devices[2][0x60], 0xBEEFu) << "the write waited for the channels, not for a later request";
  EXPECT_EQ(Events(), (std::vector<Event>{{0, 0x55, 1, 0}}));
}

// On an adapter whose transfers go through the PCI-GART, the FIFO read that waits behind a cancelled one
// on its channel cannot start (its system side cannot be entered there): its requester hears it as
// cancelled with nothing moved, as after a completion, and its slot, its channel and its list slot are
// free again.
TEST_F(MmVip, ATransferThatCannotStartAfterACancelIsToldAndFreesItsSlot) {
  ASSERT_NO_FATAL_FAILURE(StartOnPciGartAdapter());
  const ULONG h = Open(2, kIds2);
  PMDL mdl = Buffer(4096);
  MM_VIP_REQUEST first = Fifo(h, MMVIP_READ_FIFO, 3, mdl, 128), second = Fifo(h, MMVIP_READ_FIFO, 3, mdl, 128);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &first), 0u);
  ASSERT_EQ(mmlib::ulMMVipRequest(mm.get(), &second), 0u);
  ASSERT_EQ(mm->lib.vip.vipChannelCount[0], 2u) << "one channel: the second waits behind the first";
  mmtest::Fake().gartRefuses = true;
  host.regs[780] = 0;
  MM_VIP_REQUEST cancel = Request(h, MMVIP_CANCEL, 0, 0);
  cancel.id = first.id;
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &cancel), MM_STATUS_INVALID_REQUEST);
  EXPECT_EQ(cancel.status, 0u);
  EXPECT_EQ(Events(), (std::vector<Event>{{second.id, 0x77, 2, 0}}));
  EXPECT_EQ(mm->lib.vip.vipChannelCount[0], 0u);
  for (const MM_VIP_SLOT& slot : mm->lib.vip.vipDevices[2].slots) EXPECT_EQ(slot.state, MMVIP_SLOT_FREE);
  for (const MM_TRANSFER_LIST_SLOT& slot : mm->lib.transfers.slots) EXPECT_EQ(slot.id, 0u);
  EXPECT_EQ(mm->lib.transfers.engines[1].free, 1u);
  mmtest::Fake().gartRefuses = false;
  MM_VIP_REQUEST again = Fifo(h, MMVIP_READ_FIFO, 3, mdl, 128);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &again), 0u);
  EXPECT_EQ(again.status, MMVIP_STATUS_QUEUED);
}

// Register 788 holds the auxiliary trigger beside the host's timeout bit: a client triggering the
// auxiliary source the moment a VIP read's cycle times out does not acknowledge that timeout, so the read
// reports it (and the trigger holds).
TEST_F(MmVip, AnAuxiliaryTriggerDuringATimedOutReadLeavesTheTimeoutToTheRead) {
  const ULONG h = Open(2, kIds2);
  host.onTimeout = [&] {
    MM_INTERRUPT_REQUEST t = mmtest::InterruptRequest(MMINT_TRIGGER, MM_SOURCE_AUX);
    ulMMInterruptControl(mm.get(), &t);
  };
  host.stuck[2] = true;
  MM_VIP_REQUEST r = Request(h, MMVIP_READ, MMVIP_FLAG_REGISTER | 4, 0x40);
  EXPECT_EQ(mmlib::ulMMVipRequest(mm.get(), &r), MMVIP_RESULT_BUSY);
  EXPECT_EQ(r.status, MMVIP_TIMED_OUT);
  EXPECT_NE(host.regs[788] & 0x100000, 0u) << "the trigger";
  EXPECT_EQ(host.regs[788] & 0x10, 0u) << "the read acknowledged its timeout";
  host.onTimeout = nullptr;
}

// Each start of the register lists gives back what the last one took: started seven times (one more than
// the VIP service has handle entries) and then switched to counter mode, the lists hold at most the one
// decoder handle, and a capture driver can still open the decoder.
TEST_F(MmVip, RepeatedStartsOfTheRegisterListsHoldOneDecoderHandle) {
  host.devices[1] = {{0, 0x0E307E55}, {4, 0}, {12, 0x1}, {164, 0}};
  Start();
  mm->familyCode = 8;
  auto handlesInUse = [&] {
    ULONG n = 0;
    for (const MM_VIP_HANDLE& e : mm->lib.vip.vipHandles) n += e.handle != 0;
    return n;
  };
  ULONG parameters[16] = {0x100000 | 0x800000 | 0x8000000};
  parameters[5] = 4;
  ULONG out[4] = {};
  for (ULONG i = 0; i < MM_VIP_HANDLES + 1; ++i) {
    ASSERT_EQ(SendPrivate(MMREQ_REGLIST_START, parameters, sizeof parameters, out), 0u) << i;
    EXPECT_EQ(handlesInUse(), 1u) << i;
  }
  ULONG counter[16] = {0x1};
  ASSERT_EQ(SendPrivate(MMREQ_REGLIST_START, counter, sizeof counter, out), 0u);
  EXPECT_EQ(handlesInUse(), 0u) << "counter mode reads no decoder: the field start's handle was closed";
  EXPECT_NE(Open(1, 0x7E550E30), 0u) << "a driver still opens the decoder";
  ASSERT_EQ(SendPrivate(MMREQ_REGLIST_STOP, nullptr, 0, out), 0u);
}

}  // namespace
