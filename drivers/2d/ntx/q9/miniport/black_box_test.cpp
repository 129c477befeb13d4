// The diagnostic snapshot on a booted rig with the real chip library: the record's fields from a
// scripted chip, the register-file and ring histories, the client record folded in only while the chip
// still holds its values, the recovery path with its fetch and dump file, the crash data of a
// thread-stuck stop and the display watchdog value.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "hw/chip.h"
#include "hw/engine/cp.h"
#include "hw/rom.h"
#include "mp_diagnostics.h"
#include "mp_library_requests.h"
#include "mp_registers.h"
#include "nt/bugcheck.h"
#include "nt/files.h"
#include "nt/kernel.h"
#include "nt/registry.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"
#include "win/mm.h"

namespace {

using sim::nt::vp::Adapter;

ULONG Dword(const std::vector<UCHAR>& bytes, std::size_t at) {
  ULONG v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);
  return v;
}

// ---- the pure rules ----

TEST(BlackBoxClocks, FromThePllDividers) {
  // PLL 10: reference divider 0-7, engine feedback 8-15, memory feedback 16-23; reference 2700.
  const ULONG p10 = 12 | (100 << 8) | (80 << 16);
  struct Case {
    ULONG p10, p13, p18;
    USHORT engine, memory;
  } cases[] = {
      {p10, 1, 1, 45000, 36000},   // 2700 x 100 x 2 / 12; 2700 x 80 x 2 / 12
      {p10, 2, 3, 11250, 18000},   // engine post 4, memory post 2
      {p10, 4, 0, 6600, 4500},     // engine bypass; memory post 8
      {p10, 3, 7, 9000, 9000},     // engine from the memory PLL (post 4)
      {p10, 0, 7, 6600, 6600},     // both from the bypass
      {p10, 5, 7, 0xFFFF, 2250},   // the memory PLL's code 5 names no engine clock
      {p10, 1, 5, 0xFFFF, 36000},  // codes 5 and 6 name no engine clock
      {p10, 1, 6, 0xFFFF, 36000},
      {100 << 8 | 80 << 16, 1, 1, 0xFFFF, 0xFFFF},  // reference divider 0
  };
  for (const Case& c : cases) {
    const MP_PLL_CLOCKS k = MPClocksFromPlls(2700, c.p10, c.p13, c.p18);
    EXPECT_EQ(k.usEngine, c.engine) << c.p13 << "/" << c.p18;
    EXPECT_EQ(k.usMemory, c.memory) << c.p13 << "/" << c.p18;
  }
}

TEST(DumpFile, RegisterCountByCapabilities) {
  struct Case {
    ULONG caps4;
    BOOL dump;
    ULONG last, indexed;
  } cases[] = {
      {0x800000, TRUE, 3455, 512},   {0x1000000, TRUE, 3455, 512}, {0x100008, TRUE, 5146, 1024},
      {0x8, TRUE, 5144, 1024},        {0x2000000, TRUE, 16355, 1024}, {0x10, FALSE, 0, 0},
  };
  for (const Case& c : cases) {
    ULONG last = 0, indexed = 0;
    ASSERT_EQ(bMPDumpGeometry(c.caps4, &last, &indexed), c.dump) << std::hex << c.caps4;
    if (!c.dump) continue;
    EXPECT_EQ(last, c.last) << std::hex << c.caps4;
    EXPECT_EQ(indexed, c.indexed) << std::hex << c.caps4;
  }
}

TEST(DumpFile, RegistersLeftUnread) {
  constexpr ULONG A = 1u << 17, B = 1u << 20;
  struct Case {
    ULONG family, status, index;
    BOOL skipped;
  } cases[] = {
      {5, 0, 0x378, TRUE},        {5, 0, 0x37F, TRUE},      {5, 0, 0x377, FALSE},     {5, 0, 0x380, FALSE},
      {5, 0, 0x13FE, TRUE},       {5, 0, 0x13FD, FALSE},    {5, A, 0x600, TRUE},      {5, 0, 0x600, FALSE},
      {5, A, 0x578, FALSE},       {5, A, 0x765, TRUE},      {44, A, 0xD00, TRUE},     {42, A, 0xD00, FALSE},
      {56, A, 0xFFF, TRUE},       {8, B, 0x76C, TRUE},      {5, B, 0x76C, FALSE},     {5, B, 0x766, TRUE},
      {5, B, 0x800, TRUE},        {5, B, 0x7FF, FALSE},     {56, B, 0xD80, TRUE},     {51, B, 0xD80, FALSE},
      {54, 0, 0x13D2, TRUE},      {56, 0, 0x13D2, FALSE},   {54, B, 0x13FF, TRUE},    {60, A | B, 0x1400, FALSE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bMPDumpSkipsRegister(c.family, c.status, c.index), c.skipped)
        << "family " << c.family << " status " << std::hex << c.status << " register " << c.index;
}

// ---- on a booted rig: a command-table mobile chip that owns VGA and a legacy single-head chip ----

class BlackBox : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    sim::hw::RigDesc rig;
    rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, true));
    rig.boards.push_back(mp_test::Board("zel-s1", 0, 4, false));
    // The dump holds the whole frame buffer: the smallest memory keeps it a few MB.
    rig.boards[0].memory_mb = 16;
    sim::nt::vp::PortOptions options;
    options.service_pack_major = 1;
    booted = new mp_test::Rig(rig, options);
    port = booted->port.get();
    EXPECT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    for (ULONG i = 0; i < 2; ++i) {
      adapters[i] = port->find_adapter(i);
      EXPECT_TRUE(adapters[i] && adapters[i]->find_status() == NO_ERROR);
      EXPECT_TRUE(port->initialize(adapters[i]));
    }
    // The mobile chip first.
    if (static_cast<PHW_DEVICE_EXTENSION>(adapters[1]->extension())->usDeviceId == 0x5C61)
      std::swap(adapters[0], adapters[1]);
    ext = static_cast<PHW_DEVICE_EXTENSION>(adapters[0]->extension());
    // Register 510 counts the dwords the command processor fetched; the tests script it instead.
    Chip().on_register(510, {});
  }
  static void TearDownTestSuite() {
    vMPResetDriverState();  // while the kernel is up
    delete booted;
    booted = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(ext, nullptr);
    ASSERT_EQ(ext->usDeviceId, 0x5C61);
  }
  static sim::hw::Chip& Chip() {
    auto& pc = booted->machine->pc();
    return pc.chip(pc.chip(0).preset().device_id == 0x5C61 ? 0 : 1);
  }
  static sim::nt::Kernel& Kernel() { return booted->machine->kernel(); }
  VP_STATUS Send(ULONG code, const void* in, ULONG in_length, void* out, ULONG out_length, ULONG* returned = nullptr) {
    ULONG n = 0;
    const VP_STATUS s = port->device_io_control(adapters[0], code, in, in_length, out, out_length, &n);
    if (returned) *returned = n;
    return s;
  }
  MP_BLACK_BOX Fill() {
    MP_BLACK_BOX r;
    vMPFillBlackBox(ext, &r);
    return r;
  }
  std::filesystem::path DumpPath() { return Kernel().files().drive_c() / "ZEL.DMP"; }

  static inline mp_test::Rig* booted = nullptr;
  static inline sim::nt::vp::VideoPort* port = nullptr;
  static inline Adapter* adapters[2] = {};
  static inline PHW_DEVICE_EXTENSION ext = nullptr;
};

TEST_F(BlackBox, RecordCarriesTheAdapterAndTheChipsRegisters) {
  Chip().write_register(510, 0x5100);
  Chip().write_register(1400, 0x14000000);
  Chip().write_register(1402, 0x14020000);
  Chip().write_register(1404, 0x14040000);
  const std::pair<unsigned, USHORT> debug[] = {{19, 0x1919}, {23, 0x2323}, {24, 0x2424},
                                               {25, 0x2525}, {26, 0x2626}, {27, 0x2727}};
  for (auto [n, v] : debug) Chip().diagnostics().set_debug_value(n, v);
  const ULONG pllIndex = Chip().peek(2);

  const MP_BLACK_BOX r = Fill();
  EXPECT_EQ(r.ulMagic0, 0x5A454C42u);
  EXPECT_EQ(r.ulMagic1, 0x424C4B30u);
  EXPECT_EQ(r.ulSize, 2680u);
  EXPECT_EQ(r.ulVersion, 0x10003u);
  EXPECT_EQ(r.ulBuild, 6476u);
  EXPECT_EQ(r.ulOsVersion, MP_OS_XP_SP1);
  EXPECT_EQ(r.usDeviceId, 0x5C61);
  EXPECT_EQ(0, std::memcmp(r.aulCaps, ext->aulCaps, sizeof r.aulCaps));
  EXPECT_EQ(r.ulMemorySize, ext->ulMemorySize);
  EXPECT_EQ(r.ulRegister510, 0x5100u);
  EXPECT_EQ(r.ulRegister1400, 0x14000000u);
  EXPECT_EQ(r.ulRegister1402, 0x14020000u);
  EXPECT_EQ(r.ulRegister1404, 0x14040000u);
  EXPECT_EQ(r.aulDebug[0], 0x2323u | 0x1919u << 16);
  EXPECT_EQ(r.aulDebug[1], 0x2525u | 0x2424u << 16);
  EXPECT_EQ(r.aulDebug[2], 0x2727u | 0x2626u << 16);
  EXPECT_EQ(Chip().peek(2), pllIndex) << "the PLL index is put back";
  EXPECT_EQ(std::string(r.acRomId, strnlen(r.acRomId, sizeof r.acRomId)),
            std::string(ext->pShared->acRomId).substr(0, sizeof r.acRomId));
  // A mobile chip without AGP: the bridge and AGP fields stay zero.
  EXPECT_EQ(r.ulHostBridgeAgpStatus | r.ulAgpStatus | r.ulAgpCommand | r.ucAgpRate, 0u);
  // No client record deposited: the field and the lock record copy are zero.
  EXPECT_EQ(std::vector<UCHAR>(r.aucClient, r.aucClient + sizeof r.aucClient), std::vector<UCHAR>(288, 0));
  EXPECT_EQ(std::vector<UCHAR>(r.aucSyncBlock, r.aucSyncBlock + 80), std::vector<UCHAR>(80, 0));
}

// The firmware revision of both ROM kinds: through the command-table ROM's header, its data-table list and
// the firmware table, and from the legacy ROM's header bytes.
TEST_F(BlackBox, RomRevisionComesFromEitherKindOfRom) {
  const sim::hw::RomRecipe recipe;
  ASSERT_NE(recipe.firmware_revision, 0u);
  for (Adapter* a : adapters) {
    auto* e = static_cast<PHW_DEVICE_EXTENSION>(a->extension());
    MP_BLACK_BOX r;
    vMPFillBlackBox(e, &r);
    const bool commandTable = e->aulCaps[4] & 0x10;
    EXPECT_EQ(r.ulRomRevision, commandTable ? recipe.firmware_revision
                                            : ((recipe.firmware_revision >> 16 & 0xFF) << 16 |
                                               (recipe.firmware_revision & 0xFF)))
        << (commandTable ? "command-table ROM" : "legacy ROM");
  }
  EXPECT_TRUE(static_cast<PHW_DEVICE_EXTENSION>(adapters[0]->extension())->aulCaps[4] & 0x10)
      << "both kinds are read";
  EXPECT_FALSE(static_cast<PHW_DEVICE_EXTENSION>(adapters[1]->extension())->aulCaps[4] & 0x10);
}

TEST_F(BlackBox, RegisterFileHistoryWalksItsWindowBackwards) {
  for (unsigned i = 0; i < sim::hw::ChipDiagnostics::kFileEntries; ++i)
    Chip().diagnostics().set_file_entry(i, 0xF0000 + i);
  const ULONG caps0 = ext->aulCaps[0];
  struct Case {
    const char* what;
    ULONG capBits, index, window, limit;
    std::vector<ULONG> newest;  // entries from the newest back
  } cases[] = {
      {"bits 16-17, low: 256 entries from byte 0", 0x10000, 0, 0x0302, 0, {2, 1, 0, 255, 254}},
      {"bits 16-17, index set: byte 2", 0x20000, 1, 0x050000, 0, {5, 4, 3, 2, 1}},
      {"bits 16-17, high: the 128 around it", 0x10000, 0, 0x81, 0x30000000, {0x81, 0x80, 0x7F, 0x7E, 0x7D}},
      {"bits 16-17, high from its base", 0x10000, 0, 0x01, 0x30000000, {1, 128, 127, 126, 125}},
      {"bit 18, low", 0x40000, 0, 1, 0, {1, 0, 384, 383, 382}},
      {"bit 18, index set, high", 0x40000, 7, 0x101u << 18, 0x40000000, {0x101, 0x181, 0x180, 0x17F, 0x17E}},
      {"bit 19, low", 0x80000, 0, 0x3FF, 0, {0x3FF, 0x3FE, 0x3FD, 0x3FC, 0x3FB}},
      {"bit 19, high", 0x80000, 0, 0x200, 0x30000000, {0x200, 0x300, 0x2FF, 0x2FE, 0x2FD}},
      {"none: the index is start, base and length", 0, 300, 0, 0, {300, 600, 599, 598, 597}},
  };
  const ULONG mode = Chip().read_register(464);
  for (const Case& c : cases) {
    ext->aulCaps[0] = (caps0 & ~0xF0000u) | c.capBits;
    Chip().write_register(463, c.index);
    Chip().write_register(510, c.window);
    Chip().write_register(464, c.limit);
    const MP_BLACK_BOX r = Fill();
    for (std::size_t k = 0; k < c.newest.size(); ++k)
      EXPECT_EQ(r.aulRegisterFile[255 - k], 0xF0000 + (c.newest[k] % 1024)) << c.what << ", entry " << k;
    EXPECT_EQ(r.ulRegister463, c.index) << c.what;
  }
  ext->aulCaps[0] = caps0;
  Chip().write_register(463, 0);
  Chip().write_register(464, mode);
}

TEST_F(BlackBox, RingHistoryEndsAtTheReadPositionModuloTheRing) {
  std::vector<ULONG> ring(64);
  for (ULONG i = 0; i < ring.size(); ++i) ring[i] = 0xA000 + i;
  MP_SHARED_ADAPTER* shared = ext->pShared;
  const PVOID oldRing = shared->Driver.pvRing;
  const ULONG oldSize = shared->ulRingSizeDwords;
  shared->Driver.pvRing = ring.data();
  shared->ulRingSizeDwords = 64;
  Chip().write_register(452, 70);  // past the ring: position 6
  MP_BLACK_BOX r = Fill();
  EXPECT_EQ(r.ulRingDwords, 64u);
  EXPECT_EQ(r.ulRingRead, 70u);
  const std::pair<ULONG, ULONG> entries[] = {{0, 6}, {6, 0}, {7, 63}, {70, 0}, {71, 63}, {255, (6 + 64 * 4 - 255) % 64}};
  for (auto [i, at] : entries) EXPECT_EQ(r.aulRingHistory[i], ring[at]) << "entry " << i;

  // Without a ring the history stays empty.
  shared->Driver.pvRing = nullptr;
  r = Fill();
  EXPECT_EQ(std::vector<ULONG>(r.aulRingHistory, r.aulRingHistory + 256), std::vector<ULONG>(256, 0));
  shared->Driver.pvRing = ring.data();
  shared->ulRingSizeDwords = 0;
  r = Fill();
  EXPECT_EQ(r.aulRingHistory[0], 0u);
  shared->Driver.pvRing = oldRing;
  shared->ulRingSizeDwords = oldSize;
  Chip().write_register(452, 0);
}

TEST_F(BlackBox, ClientRecordFoldsInOnlyWhileTheChipHoldsItsValues) {
  std::vector<UCHAR> record(288);
  for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<UCHAR>(i + 1);
  MP_CLIENT_HEADER header{};
  header.ulRegister1400 = 0xC1400;
  header.ulRegister1401 = 0xC1401;
  header.pvClientRecord = record.data();
  ASSERT_EQ(Send(IOCTL_MP_STORE_CLIENT_BLOCK, &header, sizeof header, nullptr, 0), NO_ERROR);
  EXPECT_EQ(Dword(record, 0), 288u) << "the record learns its size";

  struct Case {
    ULONG r1400, r1401;
    bool folded;
  } cases[] = {{0xC1400, 0xC1401, true}, {0xC1400 + 1, 0xC1401, false}, {0xC1400, 0, false}};
  for (const Case& c : cases) {
    Chip().write_register(1400, c.r1400);
    Chip().write_register(1401, c.r1401);
    const MP_BLACK_BOX r = Fill();
    const std::vector<UCHAR> client(r.aucClient, r.aucClient + 288), sync(r.aucSyncBlock, r.aucSyncBlock + 80);
    if (!c.folded) {
      EXPECT_EQ(client, std::vector<UCHAR>(288, 0)) << std::hex << c.r1400 << " " << c.r1401;
      EXPECT_EQ(sync, std::vector<UCHAR>(80, 0));
      continue;
    }
    EXPECT_EQ(Dword(client, 0), 288u);
    EXPECT_EQ(std::vector<UCHAR>(client.begin() + 4, client.end()), std::vector<UCHAR>(record.begin() + 4, record.end()));
    EXPECT_EQ(Dword(sync, 4), 0xFFFFFFFFu) << "the lock is free";
    EXPECT_EQ(Dword(sync, 60), 3u);
    EXPECT_NE(Dword(sync, 68), 0u) << "the set routine's low dword";
  }
  // A record that is no longer resident memory is not read into the snapshot: the module freed it.
  Chip().write_register(1400, 0xC1400);
  Chip().write_register(1401, 0xC1401);
  // A block of its own pages, so that they go with it when it is freed.
  auto* pooled = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 2 * 4096, 0x74736574u));
  ASSERT_NE(pooled, nullptr);
  header.pvClientRecord = pooled;
  ASSERT_EQ(Send(IOCTL_MP_STORE_CLIENT_BLOCK, &header, sizeof header, nullptr, 0), NO_ERROR);
  EXPECT_EQ(Dword(std::vector<UCHAR>(pooled, pooled + 4), 0), 288u);
  ExFreePoolWithTag(pooled, 0x74736574u);
  EXPECT_EQ(Fill().aucClient[0], 0) << "a freed record";
  // A deposit naming such a record is refused and the kept deposit stays as it was.
  header.pvClientRecord = record.data();
  ASSERT_EQ(Send(IOCTL_MP_STORE_CLIENT_BLOCK, &header, sizeof header, nullptr, 0), NO_ERROR);
  MP_CLIENT_HEADER stale = header;
  stale.pvClientRecord = pooled;
  EXPECT_EQ(Send(IOCTL_MP_STORE_CLIENT_BLOCK, &stale, sizeof stale, nullptr, 0), ERROR_INVALID_PARAMETER);
  const MP_BLACK_BOX kept = Fill();
  EXPECT_EQ(Dword(std::vector<UCHAR>(kept.aucClient, kept.aucClient + 4), 0), 288u) << "the earlier deposit";

  // Only a header with its record pointer names a record; a deposit without input is refused.
  EXPECT_EQ(Send(IOCTL_MP_STORE_CLIENT_BLOCK, nullptr, 0, nullptr, 0), ERROR_INVALID_PARAMETER);
  UCHAR shortHeader[8] = {};
  ASSERT_EQ(Send(IOCTL_MP_STORE_CLIENT_BLOCK, shortHeader, sizeof shortHeader, nullptr, 0), NO_ERROR);
  EXPECT_EQ(Fill().aucClient[0], 0);
}

TEST_F(BlackBox, RecoveringAHungEngineKeepsASnapshotAndWritesTheDump) {
  std::filesystem::remove(DumpPath());
  ext->aulFindOptionsA[MP_OPT_EA_STATE] = 1;
  Chip().cp().hang_now();
  ASSERT_TRUE(Chip().cp().state().hung);
  Chip().write_register(912, Chip().peek(912) | (1u << 17));  // A: the 0x500-0x765 block is off limits
  const std::uint64_t unsafeBefore = Chip().diagnostics().unsafe_reads();
  std::vector<UCHAR> client(300, 0x5C);
  const UCHAR before = ext->Ring.ucCount;
  ASSERT_EQ(Send(IOCTL_MP_ENGINE_RECOVERY, client.data(), static_cast<ULONG>(client.size()), nullptr, 0), NO_ERROR);
  ext->aulFindOptionsA[MP_OPT_EA_STATE] = 0;
  Chip().write_register(912, Chip().peek(912) & ~(1u << 17));

  EXPECT_FALSE(Chip().cp().state().hung) << "the chip runs again";
  ASSERT_EQ(ext->Ring.ucCount, before + 1);
  EXPECT_EQ(ext->Ring.aEntries[(ext->Ring.ucHead + before) % MP_MESSAGE_RING_ENTRIES].ulCode, MP_RECOVERY_DONE_MESSAGE);
  EXPECT_EQ(Chip().diagnostics().unsafe_reads(), unsafeBefore) << "the dump read no register the chip does not survive";

  // The dump: header, then blocks 2-9.
  std::ifstream in(DumpPath(), std::ios::binary);
  ASSERT_TRUE(in) << "C:\\ZEL.DMP is on the machine's disk";
  const ULONG frameBuffer = std::min(ext->ulUsableFrameBufferLength, ext->ulMappedFrameBufferLength);
  const std::size_t registers = 872 + 512 * 4 + 3 * 4 + 64 * 4 + 64 * 4 + 225 * 4;
  ASSERT_EQ(std::filesystem::file_size(DumpPath()), registers + 3456 * 4 + frameBuffer);
  // Read up to the frame buffer's first page: the rest is the frame buffer, hundreds of MB.
  std::vector<UCHAR> dump(registers + 3456 * 4 + 4096);
  in.read(reinterpret_cast<char*>(dump.data()), std::streamsize(dump.size()));
  ASSERT_EQ(in.gcount(), std::streamsize(dump.size()));
  MP_DUMP_HEADER h;
  std::memcpy(&h, dump.data(), sizeof h);
  EXPECT_EQ(h.ulSize, 872u);
  EXPECT_EQ(h.usVersion, 1);
  EXPECT_EQ(h.usDeviceId, 0x5C61);
  EXPECT_EQ(h.ulIndexedDwords, 512u);
  EXPECT_EQ(h.ulPcieDwords, 225u);
  EXPECT_EQ(h.ulRegisterBytes, 3456u * 4);
  EXPECT_EQ(h.ulAgpSize, 0u);
  EXPECT_EQ(h.ulFrameBufferLength, frameBuffer);
  EXPECT_EQ(h.ulRegisterBase, static_cast<ULONG>(ext->aullPhysical[MP_RANGE_REGISTERS]));
  auto reg = [&](ULONG index) { return Dword(dump, registers + index * 4); };
  EXPECT_EQ(reg(0x600), 0xDEADBEEFu) << "A was set";
  EXPECT_EQ(reg(0x37F), 0xDEADBEEFu);
  // A covers 0xD00-0xFFF on families 44-54 and 56 only: this chip (family 55) has it read.
  EXPECT_NE(reg(0xD00), 0xDEADBEEFu) << "A leaves 0xD00 alone on family 55";
  EXPECT_NE(reg(0x76C), 0xDEADBEEFu) << "B was clear";
  EXPECT_EQ(reg(960), Chip().read_register(960)) << "the identity register as read";
  // The frame buffer follows as the chip holds it.
  const auto fb = Chip().frame_buffer();
  EXPECT_EQ(0, std::memcmp(dump.data() + registers + 3456 * 4, fb.data(), 4096));
  std::filesystem::remove(DumpPath());

  // The snapshot: the client block of the request in its field, fetched once.
  std::vector<UCHAR> first(100);
  ULONG returned = 0;
  ASSERT_EQ(Send(IOCTL_MP_FETCH_BLACK_BOX, nullptr, 0, first.data(), 100, &returned), NO_ERROR);
  EXPECT_EQ(returned, 100u);
  EXPECT_EQ(Dword(first, 0), MP_BLACK_BOX_MAGIC0);
  EXPECT_EQ(Dword(first, 8), 2680u);
  EXPECT_EQ(Send(IOCTL_MP_FETCH_BLACK_BOX, nullptr, 0, first.data(), 100), ERROR_INVALID_PARAMETER);

  // Another recovery keeps a new snapshot: a page comes back, the client record and 912 at fetch time.
  ASSERT_EQ(Send(IOCTL_MP_ENGINE_RECOVERY, client.data(), static_cast<ULONG>(client.size()), nullptr, 0), NO_ERROR);
  EXPECT_FALSE(std::filesystem::exists(DumpPath())) << "no dump without EAState";
  std::vector<UCHAR> page(8192);
  const ULONG engine = Chip().peek(912);
  Chip().poke(912, engine | 0xA00000);  // status bits that appear after the snapshot
  ASSERT_EQ(Send(IOCTL_MP_FETCH_BLACK_BOX, nullptr, 0, page.data(), static_cast<ULONG>(page.size()), &returned),
            NO_ERROR);
  EXPECT_EQ(returned, 4096u);
  EXPECT_EQ(Dword(page, 2308), 288u);
  EXPECT_EQ(std::vector<UCHAR>(page.begin() + 2312, page.begin() + 2596), std::vector<UCHAR>(284, 0x5C));
  EXPECT_EQ(Dword(page, 2280) & 0xA00000, 0xA00000u) << "register 912 as the fetch found it";
  EXPECT_EQ(Dword(page, 200) & 0xA00000, 0u) << "register 912 as the snapshot found it";
  Chip().poke(912, engine);
}

TEST_F(BlackBox, WatchdogValueFollowsTheKindsOfTheAdapters) {
  auto& reg = Kernel().registry();
  const char* key = "HKLM\\System\\CurrentControlSet\\Control\\Watchdog\\Display";
  EXPECT_EQ(reg.get_dword(key, "EaRecovery"), 1u) << "set at initialize: one kind";
  auto* second = static_cast<PHW_DEVICE_EXTENSION>(adapters[1]->extension());
  const ULONG caps4 = second->aulCaps[4];
  struct Case {
    ULONG secondCaps4;
    ULONG os;
    ULONG expected;
  } cases[] = {
      {MP_CAP4_FAMILY_B, MP_OS_XP_SP1, 0},  // kinds 1 and 2 mix
      {MP_CAP4_FAMILY_A, MP_OS_XP_SP1, 1},
      {MP_CAP4_FAMILY_C, MP_OS_XP_SP1, 0},
      {0, MP_OS_XP_SP1, 1},                 // no kind of its own
      {MP_CAP4_FAMILY_B, MP_OS_XP_SP2, 1},  // only on 0x511: the value stays
  };
  for (const Case& c : cases) {
    second->aulCaps[4] = c.secondCaps4;
    const ULONG os = g_MPDriver.ulOsVersion;
    g_MPDriver.ulOsVersion = c.os;
    vMPSetWatchdogRecovery(ext);
    g_MPDriver.ulOsVersion = os;
    EXPECT_EQ(reg.get_dword(key, "EaRecovery"), c.expected) << std::hex << c.secondCaps4 << " " << c.os;
  }
  second->aulCaps[4] = caps4;
}

// A thread-stuck stop of its own machine: the record lands in the crash data, and nothing is written
// to the disk while the machine stops.
TEST(BlackBoxStop, ThreadStuckStopLeavesTheRecordInTheCrashData) {
  mp_test::ResetDoubles();
  vMPResetDriverState();
  sim::hw::RigDesc rig;
  rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, true));
  mp_test::Rig booted(rig);
  ASSERT_EQ(booted.port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
  Adapter* a = booted.port->find_adapter(0);
  ASSERT_TRUE(a && booted.port->initialize(a));
  static_cast<PHW_DEVICE_EXTENSION>(a->extension())->aulFindOptionsA[MP_OPT_EA_STATE] = 1;
  auto& kernel = booted.machine->kernel();
  EXPECT_THROW(KeBugCheckEx(0xEA, 1, 2, 3, 4), sim::nt::BugCheckError);
  const auto crash = kernel.bugchecks().crash_data();
  ASSERT_TRUE(crash);
  EXPECT_EQ(crash->record.code, 0xEAu);
  ASSERT_EQ(crash->areas.size(), 1u);
  const std::vector<UCHAR>& area = crash->areas[0].bytes;
  ASSERT_EQ(area.size(), MP_BUGCHECK_DATA_BYTES);
  EXPECT_EQ(Dword(area, 0), MP_BLACK_BOX_MAGIC0);
  EXPECT_EQ(Dword(area, 8), 2680u);
  EXPECT_EQ(Dword(area, 120) & 0xFFFF, 0x5C61u);
  EXPECT_FALSE(std::filesystem::exists(kernel.files().drive_c() / "ZEL.DMP")) << "no file is written during a stop";
  const auto crashFile = kernel.config().machine_dir / sim::nt::kCrashFileName;
  std::ifstream text(crashFile);

  std::string line;
  ASSERT_TRUE(std::getline(text, line));
  EXPECT_NE(line.find("0x000000EA"), std::string::npos) << line;
  vMPResetDriverState();
}

}  // namespace
