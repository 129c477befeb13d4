// The multimedia library's service table on a booted command-table chip with the real chip library:
// every slot answers, records of a wrong size or with bad lengths are refused before anything is
// touched, and the slots reach the bus, the registry, pool, the interrupt lock and the ROM tables.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "inc/mm_service_table.h"
#include "mp_registers.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"

namespace {

using sim::nt::vp::Adapter;

// A single simulated chip is booted once for the whole suite, and the fixture keeps its driver
// extension in static members. Each fixture test fetches the service table from that extension,
// fills a request record and calls a slot, then checks the returned status, the fields written
// back and the effect on the caller's buffer. The extension is shared, so a test that alters it
// has to put it back. The grant test at the end stands apart: it needs no booted chip and works on
// a plain block of memory.
class MmServices : public ::testing::Test {
 protected:
  // The order matters: doubles and driver state are cleared before the rig exists, the driver has
  // to start before an adapter can be found, and the extension is read last. The checks here are
  // non-fatal, so a failed boot shows up again in SetUp.
  static void SetUpTestSuite() {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    sim::hw::RigDesc rig;
    rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, true));
    booted = new mp_test::Rig(rig);
    port = booted->port.get();
    EXPECT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    adapter = port->find_adapter(0);
    EXPECT_TRUE(adapter && adapter->find_status() == NO_ERROR);
    EXPECT_TRUE(port->initialize(adapter));
    ext = static_cast<PHW_DEVICE_EXTENSION>(adapter->extension());
  }
  static void TearDownTestSuite() {
    delete booted;
    booted = nullptr;
    vMPResetDriverState();
  }
  // A fatal assertion in SetUp makes gtest skip the test body, so no test dereferences a null
  // extension.
  void SetUp() override { ASSERT_NE(ext, nullptr); }
  static const MP_MM_SERVICES& Table() { return *static_cast<const MP_MM_SERVICES*>(ext->pMmServices); }
  // The record is zeroed first, so bus, slot and transferred count start at 0 unless a test sets
  // them.
  static MP_MM_CONFIG_REQUEST Config(ULONG flags, PVOID buffer, ULONG offset, ULONG length) {
    MP_MM_CONFIG_REQUEST r{};
    r.ulSize = MP_MM_CONFIG_REQUEST_SIZE;
    r.ulFlags = flags;
    r.pvBuffer = buffer;
    r.ulOffset = offset;
    r.ulLength = length;
    return r;
  }

  static inline mp_test::Rig* booted = nullptr;
  static inline sim::nt::vp::VideoPort* port = nullptr;
  static inline Adapter* adapter = nullptr;
  static inline PHW_DEVICE_EXTENSION ext = nullptr;
};

TEST_F(MmServices, TableIsFilledAtFind) {
  // Walking the table as a flat pointer array also covers the slots that have no named service.
  const auto* slots = static_cast<void* const*>(ext->pMmServices);
  for (ULONG i = 0; i < MP_MM_SERVICE_SLOTS; ++i) EXPECT_NE(slots[i], nullptr) << "slot " << i;
  EXPECT_EQ(Table().pfnReadRegistry, ulMPMmReadRegistry);
  // Slots without a service are still callable and answer 0, even for a null request.
  EXPECT_EQ(Table().apfnNone13[0](ext, nullptr), 0u);
  EXPECT_EQ(Table().apfnNone19[3](ext, nullptr), 0u);
  EXPECT_EQ(ulMPInitMmServices(ext, nullptr), 1u);
  EXPECT_EQ(ulMPGetMmServicesSize(), 100u);
}

TEST_F(MmServices, BusConfigurationFindsTheFunctionTheFlagsName) {
  USHORT ids[2] = {};
  MP_MM_CONFIG_REQUEST r = Config(MPMMBUS_ADAPTER, ids, 0, sizeof ids);
  // Deliberately wrong values: with the adapter flag the call must ignore them and overwrite them
  // with the real location.
  r.ulBus = 77, r.ulSlot = 77;
  ASSERT_EQ(Table().pfnReadBusConfig(ext, &r), MPMM_DONE);
  EXPECT_EQ(ids[0], MP_CHIP_VENDOR_ID);
  EXPECT_EQ(ids[1], ext->usDeviceId);
  EXPECT_EQ(r.ulBus, ext->ulBusNumber) << "bus and slot are written back";
  EXPECT_EQ(r.ulSlot, ext->ulPciSlot);
  EXPECT_EQ(r.ulTransferred, 4u);
  // Without a partner nothing is read; this chip's second head is its partner, on the same function.
  ASSERT_NE(ext->pPartner, nullptr);
  const PHW_DEVICE_EXTENSION partner = ext->pPartner;
  // Only non-fatal checks stand between here and the restore, so the shared extension gets its
  // partner back even when one fails.
  ext->pPartner = nullptr;
  std::memset(ids, 0, sizeof ids);
  r = Config(MPMMBUS_PARTNER, ids, 0, sizeof ids);
  EXPECT_EQ(Table().pfnReadBusConfig(ext, &r), MPMM_FAILED);
  EXPECT_EQ(ids[0], 0);
  ext->pPartner = partner;
  r = Config(MPMMBUS_PARTNER, ids, 0, sizeof ids);
  ASSERT_EQ(Table().pfnReadBusConfig(ext, &r), MPMM_DONE);
  EXPECT_EQ(r.ulSlot, ext->ulPartnerSlot);
  EXPECT_EQ(ids[0], MP_CHIP_VENDOR_ID);
  // No flag: the record's own bus and slot.
  USHORT again[2] = {};
  r = Config(0, again, 0, sizeof again);
  // With no flag set these are inputs, so they must name a real function.
  r.ulBus = ext->ulBusNumber, r.ulSlot = ext->ulPciSlot;
  ASSERT_EQ(Table().pfnReadBusConfig(ext, &r), MPMM_DONE);
  EXPECT_EQ(again[1], ext->usDeviceId);
}

TEST_F(MmServices, BadRecordsTouchNothing) {
  // At 300 bytes the buffer is larger than any length tried, so a request wrongly honoured would
  // show up as changed bytes, not as an overrun.
  std::vector<UCHAR> buffer(300, 0xAB);
  // Configuration space is 256 bytes, so 250 + 8 = 258 runs past it. In the wrapping case
  // 0xFFFFFFFC + 8 comes to 4 in 32 bits, which a check on the plain sum would let through.
  struct Case {
    const char* what;
    ULONG size, length, offset;
  } cases[] = {
      {"length 0", MP_MM_CONFIG_REQUEST_SIZE, 0, 0},
      {"length 257", MP_MM_CONFIG_REQUEST_SIZE, 257, 0},
      {"past the space", MP_MM_CONFIG_REQUEST_SIZE, 8, 250},
      {"offset wrapping", MP_MM_CONFIG_REQUEST_SIZE, 8, 0xFFFFFFFC},
      {"short record", MP_MM_CONFIG_REQUEST_SIZE - 4, 4, 0},
  };
  for (const Case& c : cases) {
    for (auto slot : {Table().pfnReadBusConfig, Table().pfnWriteBusConfig, Table().pfnReadPciConfig,
                      Table().pfnWritePciConfig}) {
      MP_MM_CONFIG_REQUEST r = Config(MPMMBUS_ADAPTER, buffer.data(), c.offset, c.length);
      r.ulSize = c.size;
      EXPECT_EQ(slot(ext, &r), MPMM_BAD_REQUEST) << c.what;
      EXPECT_EQ(r.ulTransferred, 0u) << c.what;
    }
    EXPECT_EQ(buffer, std::vector<UCHAR>(300, 0xAB)) << c.what;
  }
  MP_MM_MEMORY_REQUEST m{MP_MM_MEMORY_REQUEST_SIZE, MPMMMEM_NONPAGED, nullptr, 0, 0, 0};
  EXPECT_EQ(Table().pfnAllocMemory(ext, &m), MPMM_BAD_REQUEST) << "length 0";
  EXPECT_EQ(Table().pfnFreeMemory(ext, &m), MPMM_FAILED) << "nothing to free";
  EXPECT_EQ(Table().pfnUnmapIoSpace(ext, &m), MPMM_BAD_REQUEST);
  MP_MM_SYNC_REQUEST s{MP_MM_SYNC_REQUEST_SIZE - 1, 0, nullptr, nullptr};
  EXPECT_EQ(Table().pfnSynchronize(ext, &s), MPMM_BAD_REQUEST);
  // The record is still one byte short here, yet the answer is the failure code: the missing
  // extension is decided before the size.
  EXPECT_EQ(Table().pfnSynchronize(nullptr, &s), MPMM_FAILED);
  MP_MM_GART_REQUEST g{.ulSize = MP_MM_GART_REQUEST_SIZE, .pvKernelAddress = buffer.data(), .ulLength = 4096};
  EXPECT_EQ(Table().pfnMapGartRange(ext, &g), MPMM_BAD_REQUEST) << "without the window flag";
  // With the flag set the same record passes validation, so the status moves from bad request to
  // failed.
  g.ulFlags = MPMMGART_WINDOW;
  EXPECT_EQ(Table().pfnMapGartRange(ext, &g), MPMM_FAILED) << "the pooled GART has no multimedia window yet";
  EXPECT_EQ(g.ulChipAddress, 0u);
}

TEST_F(MmServices, PartnerConfigurationNeedsASecondFunction) {
  UCHAR bytes[4] = {0xAB, 0xAB, 0xAB, 0xAB};
  MP_MM_CONFIG_REQUEST r = Config(MPMMCFG_PARTNER, bytes, 0, sizeof bytes);
  // Unlike the bus slot, which reached the partner head on the same function, this one refuses.
  EXPECT_EQ(Table().pfnReadPciConfig(ext, &r), MPMM_FAILED);
  EXPECT_EQ(r.ulTransferred, 0u);
  EXPECT_EQ(bytes[0], 0xAB);
  r = Config(MPMMCFG_OWN, bytes, 0, sizeof bytes);
  ASSERT_EQ(Table().pfnReadPciConfig(ext, &r), MPMM_DONE);
  // The vendor ID is stored low byte first; the shift binds tighter than the OR.
  EXPECT_EQ(bytes[0] | bytes[1] << 8, MP_CHIP_VENDOR_ID);
}

TEST_F(MmServices, BinaryRegistryReadTooLongForItsBuffer) {
  const std::vector<UCHAR> value = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  ASSERT_TRUE(port->registry_set(adapter, u"MmProbeValue", value));
  UCHAR out[4] = {};
  MP_MM_REGISTRY_REQUEST r{};
  r.ulSize = MP_MM_REGISTRY_REQUEST_SIZE;
  r.ulFlags = MPMMREG_BINARY | MPMMREG_ANSI_NAME;
  r.pvName = const_cast<char*>("MmProbeValue");
  r.pvBuffer = out;
  r.ulBufferLength = sizeof out;
  // A short buffer still receives the first 4 of the 12 bytes, and the full length is reported so
  // that a caller can retry with enough room.
  EXPECT_EQ(Table().pfnReadRegistry(ext, &r), MPMM_TOO_SMALL);
  EXPECT_EQ(r.ulValueLength, 12u);
  EXPECT_EQ(std::vector<UCHAR>(out, out + 4), std::vector<UCHAR>(value.begin(), value.begin() + 4));
}

// A write takes its length from +20, where the read request keeps its buffer length; +24 is not read.
TEST_F(MmServices, RegistryWriteTakesItsLengthFromTheWriteRecord) {
  const UCHAR data[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  MP_MM_REGISTRY_REQUEST r{};
  r.ulSize = MP_MM_REGISTRY_REQUEST_SIZE;
  r.ulFlags = MPMMREG_BINARY | MPMMREG_ANSI_NAME;
  r.pvName = const_cast<char*>("MmWrittenValue");
  r.pvBuffer = const_cast<UCHAR*>(data);
  r.ulBufferLength = 6;
  // A decoy: if this field were taken as the length, the stored value would not be 6 bytes long.
  r.ulValueLength = 0xFFFF;
  ASSERT_EQ(Table().pfnWriteRegistry(ext, &r), MPMM_DONE);
  std::vector<UCHAR> stored;
  ASSERT_TRUE(port->registry_get(adapter, u"MmWrittenValue", &stored));
  EXPECT_EQ(stored, std::vector<UCHAR>(data, data + 6));
  // The record still says 6 bytes, but the DWORD type overrides that length.
  r.ulFlags = MPMMREG_DWORD | MPMMREG_ANSI_NAME;
  ASSERT_EQ(Table().pfnWriteRegistry(ext, &r), MPMM_DONE);
  ASSERT_TRUE(port->registry_get(adapter, u"MmWrittenValue", &stored));
  EXPECT_EQ(stored, std::vector<UCHAR>(data, data + 4)) << "a DWORD write is 4 bytes";
}

TEST_F(MmServices, MemoryAndSynchronizationReachThePlatform) {
  MP_MM_MEMORY_REQUEST m{MP_MM_MEMORY_REQUEST_SIZE, MPMMMEM_NONPAGED, nullptr, 0, 0, 64};
  ASSERT_EQ(Table().pfnAllocMemory(ext, &m), MPMM_DONE);
  ASSERT_NE(m.pvAddress, nullptr);
  std::memset(m.pvAddress, 0x5A, 64);
  EXPECT_EQ(Table().pfnFreeMemory(ext, &m), MPMM_DONE);
  MP_MM_MEMORY_REQUEST dma{MP_MM_MEMORY_REQUEST_SIZE, MPMMMEM_DMA, nullptr, 0, 0, 4096};
  ASSERT_EQ(Table().pfnAllocMemory(ext, &dma), MPMM_DONE);
  EXPECT_NE(dma.ulPhysicalLow | dma.ulPhysicalHigh, 0u) << "a DMA buffer reports its physical address";
  EXPECT_EQ(Table().pfnFreeMemory(ext, &dma), MPMM_DONE);

  // Both callbacks count their run; they differ only in the result, which decides the status the
  // slot returns.
  struct Probe {
    static BOOLEAN Yes(PVOID c) { return ++*static_cast<int*>(c) > 0; }
    static BOOLEAN No(PVOID c) { return ++*static_cast<int*>(c) < 0; }
  };
  int runs = 0;
  // A priority of 9 is accepted just like 0, 1 and 2.
  for (ULONG priority : {0u, 1u, 2u, 9u}) {
    MP_MM_SYNC_REQUEST yes{MP_MM_SYNC_REQUEST_SIZE, priority, Probe::Yes, &runs};
    EXPECT_EQ(Table().pfnSynchronize(ext, &yes), MPMM_DONE) << priority;
  }
  MP_MM_SYNC_REQUEST no{MP_MM_SYNC_REQUEST_SIZE, 2, Probe::No, &runs};
  EXPECT_EQ(Table().pfnSynchronize(ext, &no), MPMM_FAILED);
  // Four successful runs plus the failing one: the failure came from the callback's answer, not
  // from a call that was skipped.
  EXPECT_EQ(runs, 5);
}

TEST_F(MmServices, RomTablesThroughTheChipLibrary) {
  MP_MM_ROM_TABLE_REQUEST r{MP_MM_ROM_TABLE_REQUEST_SIZE, 36, nullptr, 0};
  ASSERT_EQ(Table().pfnGetRomTableRevision(ext, &r), MPMM_DONE);
  EXPECT_NE(r.ulRevision, 0u);
  // The record is otherwise unchanged, so the size alone causes the refusal.
  r.ulSize = 4;
  EXPECT_EQ(Table().pfnGetRomTableRevision(ext, &r), MPMM_BAD_REQUEST);
  EXPECT_EQ(Table().pfnWaitForIdle(ext), MPMM_DONE);
  EXPECT_EQ(Table().pfnWaitForMemoryReady(ext), MPMM_DONE);
}

TEST(MmGrant, EntriesFillTheRegionPageByPage) {
  std::vector<UCHAR> block(0x20000);
  PVOID region = block.data();
  // Lengths are charged in whole 0x1000 pages: 100 bytes take 0x1000, and 0x1001 takes 0x2000,
  // moving 0x3000 to 0x5000. From 0xF000 one page ends exactly at 0x10000, while two do not fit.
  // In the last case 0x1000 + 0xFFFFF001 is 1 in 32 bits, which would look like a fit.
  struct Case {
    const char* what;
    PVOID kernel;
    ULONG chip, size, used, length;
    bool granted;
    ULONG usedAfter;
  } cases[] = {
      {"first entry", region, 0x100000, 0x10000, 0, 100, true, 0x1000},
      {"after others", region, 0x100000, 0x10000, 0x3000, 0x1001, true, 0x5000},
      {"exactly full", region, 0x100000, 0x10000, 0xF000, 0x1000, true, 0x10000},
      {"one page too many", region, 0x100000, 0x10000, 0xF000, 0x1001, false, 0xF000},
      {"no kernel base", nullptr, 0x100000, 0x10000, 0, 100, false, 0},
      {"no chip base", region, 0, 0x10000, 0, 100, false, 0},
      {"a length that would wrap", region, 0x100000, 0xFFFFFFFF, 0x1000, 0xFFFFF001, false, 0x1000},
  };
  for (const Case& c : cases) {
    MM_MEMORY_ENTRY e{};
    e.ulLength = c.length;
    e.pvLinear = region;  // stale values the grant replaces
    e.ulBusAddress = 1;
    ULONG used = c.used;
    vMPGrantMmEntry(nullptr, c.kernel, c.chip, c.size, &e, &used);
    // A refused entry must leave the running total alone, so that later entries still start at the
    // right place.
    EXPECT_EQ(used, c.usedAfter) << c.what;
    if (c.granted) {
      EXPECT_EQ(e.pvLinear, static_cast<PUCHAR>(c.kernel) + c.used) << c.what;
      // Both addresses use the total from before the grant: with 0x3000 used, the bus address is
      // 0x103000.
      EXPECT_EQ(e.ulBusAddress, c.chip + c.used) << c.what;
    } else {
      // Refusal clears the stale addresses, so an entry without memory cannot be mistaken for a
      // granted one.
      EXPECT_EQ(e.pvLinear, nullptr) << c.what;
      EXPECT_EQ(e.ulBusAddress, 0u) << c.what;
    }
  }
}

}  // namespace
