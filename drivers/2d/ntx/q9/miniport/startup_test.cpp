// Start-up through the video port with the miniport's own driver entry: the find and initialize orders
// of single, dual-function and two-chip machines, the failures of find with their events, and the
// Windows 2000 registration.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "inc/dal.h"
#include "mp_core.h"
#include "mp_registers.h"
#include "mp_dispatch.h"
#include "mp_gart.h"
#include "nt/actor.h"
#include "nt/dispatcher.h"
#include "nt/kernel.h"
#include "nt/physmem.h"
#include "nt/pool.h"
#include "nt/registry.h"
#include "nt/process.h"
#include "nt/user_space.h"
#include "hw/chip.h"
#include "hw/pc.h"
#include "hw/chip_asic_regs.h"
#include "hw/chip_memory_regs.h"
#include "hw/presets.h"
#include "hw/rom.h"
#include "nt/videoport/video_port.h"
#include "tests/mp_doubles.h"
#include "tests/mp_rig.h"

namespace {

using mp_test::D;
using sim::nt::vp::Adapter;

// The chip's own ROM image with another size byte (512-byte units).
std::vector<UCHAR> RomWithSize(const sim::hw::Chip& chip, UCHAR sizeByte) {
  std::vector<UCHAR> rom = chip.rom_image();
  rom[2] = sizeByte;
  return rom;
}

std::u16string NameOf(PHW_DEVICE_EXTENSION ext) { return std::u16string(ext->awcAdapterName); }

ULONG Dword(sim::nt::vp::VideoPort& port, const Adapter* a, const char16_t* name) {
  std::vector<UCHAR> v;
  if (!port.registry_get(a, name, &v) || v.size() != 4) return 0xDEADBEEF;
  ULONG d;
  std::memcpy(&d, v.data(), 4);
  return d;
}

const sim::hw::ChipPreset& Preset(const char* name) { return *sim::hw::FindPreset(name); }

// The first function of the chip on bus 1 (bus, slot).
const std::pair<ULONG, ULONG> kF0{1, PciSlot(0, 0)};

// A ROM of the chip whose memory list names only a size the board does not carry: the post finds no
// memory and fails.
std::vector<UCHAR> RomWithoutFittingMemory(const char* chip) {
  const sim::hw::ChipPreset& p = Preset(chip);
  sim::hw::RomRecipe recipe;
  recipe.memory_mb = p.default_memory_mb;
  recipe.memory_sizes = {{255, sim::hw::MemoryStrapCode(p.max_memory_mb)}};
  return sim::hw::BuildRom(p, recipe);
}

// Asks the chip library for the AGP services on the adapter of a device key (the capability override an
// installer may leave there).
void StartupAgpAskForAgp(sim::nt::Kernel& k, const char* device, ULONG cap1 = 0, ULONG cap4 = 0, ULONG cap2 = 0);

class Startup : public ::testing::Test {
 protected:
  Startup() { Reset(); }
  ~Startup() override {
    vMPResetDriverState();  // while the kernel is up
    booted.reset();
  }

  // Everything back to a machine not built yet.
  void Reset() {
    vMPResetDriverState();  // while the kernel is up
    booted.reset();
    port = nullptr;
    rig = sim::hw::RigDesc{};
    view_setup = nullptr;
    mp_test::ResetDoubles();
  }
  // The single-controller chip with a legacy ROM, on bus 1; it owns VGA unless told otherwise.
  void SingleChip(bool vga = true) { rig.boards.push_back(mp_test::Board("zel-s1", 1, 0, vga)); }
  // The two-controller chip with two PCI functions.
  void DualChip(bool vga = true) { rig.boards.push_back(mp_test::Board("zel-d2", 1, 0, vga)); }

 public:
  // Builds the machine and the port (the driver is not loaded yet).
  void Boot() {
    if (booted) return;
    booted = std::make_unique<mp_test::Rig>(rig, options, view_setup);
    port = booted->port.get();
  }
  sim::nt::Kernel& K() { return booted->machine->kernel(); }
  mp_test::RigView& View() { return *booted->view; }
  sim::hw::Chip& Chip(std::size_t board = 0) { return booted->machine->pc().chip(board); }
  const sim::nt::vp::PciFunction& Function(std::size_t i) { return port->functions().at(i); }

 protected:
  void Start() {
    Boot();
    ASSERT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
  }
  Adapter* Find(std::size_t i) { return port->find_adapter(i); }
  // The two-function AGP chip asking for the AGP services with the capability dwords 1 and 4 given and an
  // aperture the bridge's size, its reservation placed `placedAt` past the aperture's base (~0: where the
  // port puts it); its first function found and initialized. Null when that fails.
  PHW_DEVICE_EXTENSION StartAgpChip(ULONGLONG placedAt, ULONG cap1 = 0, ULONG cap4 = 0) {
    DualChip();
    Boot();
    sim::hw::HostBridge& host = booted->machine->pc().host();
    if (placedAt != ~0ull) port->options().agp.physical_base = host.aperture_base() + placedAt;
    for (const char* device : {"Device0", "Device1"}) StartupAgpAskForAgp(K(), device, cap1, cap4);
    K().registry().set_dword(std::string(kServiceKey) + "Device0", "AgpSize", static_cast<ULONG>(host.aperture_size() >> 20));
    Start();
    Adapter* a = Find(0);
    return a && port->initialize(a) ? Ext(a) : nullptr;
  }
  static constexpr const char* kServiceKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\";
  PHW_DEVICE_EXTENSION Ext(Adapter* a) { return static_cast<PHW_DEVICE_EXTENSION>(a->extension()); }
  std::vector<std::pair<VP_STATUS, ULONG>> Events() {
    std::vector<std::pair<VP_STATUS, ULONG>> r;
    for (const auto& e : port->error_log()) r.push_back({e.error_code, e.unique_id});
    return r;
  }
  unsigned ViewOneEnables() {
    unsigned n = 0;
    for (auto& [instance, view] : D().dal_enabled) n += view == 1;
    return n;
  }

 public:
  sim::hw::RigDesc rig;
  sim::nt::vp::PortOptions options;
  std::function<void(mp_test::RigView&)> view_setup;  // faults the port sees from its start
  std::unique_ptr<mp_test::Rig> booted;
  sim::nt::vp::VideoPort* port = nullptr;
};

TEST_F(Startup, DriverEntryAnnouncesTheExtensionWithTheLibraryBlocks) {
  SingleChip();
  Start();
  EXPECT_EQ(port->accepted_init_data_size(), VIDEO_HW_INIT_DATA_SIZE_XP);
  MP_EXTENSION_LAYOUT layout{};
  ASSERT_TRUE(bMPExtensionLayout(D().mm_context_size, CAIL_CONTEXT_SIZE, &layout));
  EXPECT_EQ(ulMPDeviceExtensionSize(), layout.ulTotal);
  Adapter* a = Find(0);
  ASSERT_EQ(a->find_status(), NO_ERROR);
  PHW_DEVICE_EXTENSION e = Ext(a);
  auto* base = reinterpret_cast<PUCHAR>(e);
  EXPECT_EQ(static_cast<PUCHAR>(e->pMmContext), base + layout.ulMmContext);
  EXPECT_EQ(static_cast<PUCHAR>(e->pCailContext), base + layout.ulCailContext);
  EXPECT_EQ(static_cast<PUCHAR>(e->pMmServices), base + layout.ulMmServices);
  EXPECT_EQ(ulCAILGetParameter(e->pCailContext, CAIL_PARAM_CONTEXT_SIZE), CAIL_CONTEXT_SIZE);

  // Without a multimedia context the library blocks move up.
  D().mm_context_size = 0;
  ASSERT_TRUE(bMPExtensionLayout(0, CAIL_CONTEXT_SIZE, &layout));
  EXPECT_EQ(ulMPDeviceExtensionSize(), layout.ulTotal);
  EXPECT_EQ(layout.ulMmContext, 0u);
}

TEST_F(Startup, EarlyInitializationTakesFamilyAndCapabilitiesFromTheLibrary) {
  SingleChip();
  Start();
  Adapter* a = Find(0);
  ASSERT_EQ(a->find_status(), NO_ERROR);
  PHW_DEVICE_EXTENSION e = Ext(a);
  const sim::hw::ChipPreset& chip = Preset("zel-s1");
  EXPECT_EQ(e->ulChipFamily, chip.family);
  // Word 0 bit 8 the library takes from a PCI Express capability, which this plain PCI chip lacks.
  EXPECT_EQ(e->aulCaps[0], chip.caps[0] & ~MP_CAP0_NO_AGP);
  // The callbacks record names this extension as the caller.
  EXPECT_EQ(ulCAILGetParameter(e->pCailContext, CAIL_PARAM_CALLER_CONTEXT), reinterpret_cast<ULONG_PTR>(e));
  // A device id the library has no row for: nothing taken.
  e->ulChipFamily = 0;
  EXPECT_FALSE(bMPInitCailLibrary(e, 0x5AFF));
  EXPECT_EQ(e->ulChipFamily, 0u);
}

TEST_F(Startup, SingleChipFindsMapsAndStarts) {
  SingleChip();
  const sim::hw::ChipPreset& chip = Preset("zel-s1");
  Start();
  Adapter* a = Find(0);
  ASSERT_EQ(a->find_status(), NO_ERROR);
  PHW_DEVICE_EXTENSION e = Ext(a);
  ASSERT_TRUE(port->initialize(a));

  EXPECT_EQ(NameOf(e), u"System\\CurrentControlSet\\Services\\Vandrelk\\Device0");
  EXPECT_EQ(e->pSelf, e);
  EXPECT_EQ(e->ulOwnsVga, 1u);
  EXPECT_EQ(e->ulChipFamily, chip.family);
  EXPECT_EQ(e->ulDriverHint, 2u);  // family 5 takes hint 2
  EXPECT_EQ(e->ucAsicRevision, chip.asic_revision);  // the library read it from the chip
  EXPECT_EQ(e->ucPciRevision, chip.revision);
  EXPECT_NE(e->pvRegisters, nullptr);
  EXPECT_NE(e->pvFrameBuffer, nullptr);
  EXPECT_NE(e->pvRomImage, nullptr);
  EXPECT_EQ(e->aulLength[MP_LENGTH_ROM], Chip().rom_image()[2] * 512u);
  EXPECT_EQ(e->aullPhysical[MP_RANGE_VGA_MEMORY], MP_VGA_MEMORY_BASE);
  // The size the chip reports (register 62), below its range: only that much is mapped.
  EXPECT_EQ(e->ulMappedFrameBufferLength, std::min(chip.fb_aperture_mb, chip.default_memory_mb) << 20);
  EXPECT_EQ(e->ulUsableFrameBufferLength, chip.default_memory_mb << 20);  // lowered to what the post found
  EXPECT_EQ(e->ulMemorySize, chip.default_memory_mb << 20);
  EXPECT_EQ(e->ulPowerState, 1u);
  EXPECT_EQ(e->ulViewState & MP_VIEW_ENABLED, MP_VIEW_ENABLED);
  EXPECT_EQ(e->ulChildCount, 2u);
  EXPECT_EQ(e->aulDisplayKindMasks[0], 0x1u);  // display 0: kind 0
  EXPECT_EQ(e->aulDisplayKindMasks[3], 0x2u);  // display 1: kind 3
  EXPECT_EQ(e->pPartner, nullptr);
  EXPECT_EQ(g_MPDriver.aAdapters[0].pExtension, e);
  EXPECT_EQ(g_MPDriver.aAdapters[0].ucRole, 0);
  EXPECT_EQ(Dword(*port, a, u"Device"), 0u);
  EXPECT_EQ(e->ArrayConfig.ulAdapterNumber, 0u);
  EXPECT_EQ(e->ArrayConfig.aucArrayMap[0], 0xFF);  // the array record was read

  // The shared record, through its field names.
  MP_SHARED_ADAPTER* s = e->pShared;
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ullMemorySize, ULONGLONG(rig.ram_below_4g_mb) << 20);
  EXPECT_EQ(s->ulChipFamily, chip.family);
  EXPECT_EQ(s->ulAsicRevision, chip.asic_revision);
  EXPECT_EQ(s->ulDeviceId, chip.device_id);
  EXPECT_EQ(s->ulDriverHint, 2u);  // family 5 takes hint 2
  EXPECT_EQ(s->ulLibraryParam12, 64u * sim::hw::MemoryChannels(chip));  // the memory width the post found
  EXPECT_EQ(s->usMemoryClock, chip.memory_clock);  // the default clock the library read from the ROM
  EXPECT_EQ(s->usEngineClock, chip.engine_clock);
  EXPECT_EQ(s->ulPageSize, 4096u);
  EXPECT_EQ(s->ulWmDmaCopyBufferSize, 0x80000u);
  EXPECT_EQ(s->ulTrellinDmaWidth, 100u);
  EXPECT_EQ(s->ulCursorMagThresh, 0xFFFFFFFFu);
  EXPECT_EQ(s->PciGart.ulApertureSize, 0x4000000u);
  EXPECT_EQ(s->alPowerUpWords[0], -1);
  EXPECT_EQ(s->aucRoleBytes[1], 0xFF);
  EXPECT_EQ(s->ulFlags & MP_SHARED_COPY_DONE, 0u);

  // The adapter description the libraries get.
  MP_ADAPTER_INFO info{};
  vMPGetAdapterInfo(MPHandleOf(e), &info);
  EXPECT_EQ(info.ulChipFamily, chip.family);
  EXPECT_EQ(info.ulDeviceId, chip.device_id);
  EXPECT_EQ(info.ulFrameBufferLength, chip.default_memory_mb << 20);
  EXPECT_EQ(info.ulMemoryWidth, 64u * sim::hw::MemoryChannels(chip));
  EXPECT_EQ(info.pvRegisters, e->pvRegisters);
  EXPECT_EQ(info.pvFrameBuffer, e->pvFrameBuffer);
  EXPECT_EQ(info.pvRomImage, e->pvRomImage);
  EXPECT_EQ(info.ulFlags, 0u);

  // The multimedia library got its description and buffers, and is present.
  EXPECT_EQ(D().mm_initializations, 1u);
  EXPECT_EQ(D().mm_init.pvExtension, e);
  EXPECT_EQ(D().mm_init.ulDeviceId, chip.device_id);
  EXPECT_EQ(D().mm_init.ulSecondary, 0u);
  EXPECT_NE(e->apvMmBuffers[0], nullptr);
  EXPECT_EQ(e->ulStatusFlags & MP_STATUS_MM_PRESENT, MP_STATUS_MM_PRESENT);
  EXPECT_EQ(e->ulStatusFlags & MP_STATUS_MM_INTERRUPTS, MP_STATUS_MM_INTERRUPTS);
  EXPECT_TRUE(Events().empty());
}

TEST_F(Startup, EveryChipIsIdentifiedAndPostedFromItsRom) {
  for (const sim::hw::ChipPreset& chip : sim::hw::ChipPresets()) {
    const std::string what(chip.name);
    Reset();
    rig.boards.push_back(mp_test::Board(std::string(chip.name), 1, 0, true));
    Start();
    Adapter* a = Find(0);
    ASSERT_EQ(a->find_status(), NO_ERROR) << what;
    PHW_DEVICE_EXTENSION e = Ext(a);
    EXPECT_EQ(e->ulChipFamily, chip.family) << what;
    EXPECT_EQ(e->ucAsicRevision, chip.asic_revision) << what;
    EXPECT_EQ(e->ulControllerCount, chip.controllers) << what;
    EXPECT_EQ(e->usMemoryClock, chip.memory_clock) << what;  // the ROM's defaults
    EXPECT_EQ(e->usEngineClock, chip.engine_clock) << what;
    ASSERT_TRUE(port->initialize(a)) << what;
    // A legacy ROM's post sizes the memory; a command-table ROM's keeps the size the find read from the
    // chip (register 62) and told the library: every chip ends with its whole memory.
    const ULONG memory = chip.default_memory_mb << 20;
    EXPECT_EQ(e->ulMemorySize, memory) << what;
    EXPECT_EQ(e->ulUsableFrameBufferLength, std::min<ULONG>(memory, chip.fb_aperture_mb << 20)) << what;
    EXPECT_TRUE(Events().empty()) << what;

    // The firmware turns AGP on only for the AGP 2.0 chip (the AGP 3.0 chips share no rate with this
    // AGP 2.0 host), so only zel-d2 asks for the AGP services and uses AGP (bus flags 0x1 and 0x80); the
    // bus flag word holds the status flags of the capability adjustments (bus capabilities 0x1 and 0x4
    // possible, AGP write on the chips that announce it) and the capability words (the PCI Express chip
    // has no AGP: 0x40; the AGP chips announce 0x800). A chip runs with DMA exactly when its on-chip GART
    // table was made.
    const std::map<std::string, ULONG> busFlags = {
        {"zel-s1", 0x618}, {"zel-d2", 0xF9B}, {"zel-v2", 0xF1A},
        {"zel-v5", 0xF1A}, {"zel-p2", 0x40},  {"zel-v6", 0xF1A}};
    ASSERT_EQ(rig.host.agp.version, 2u);  // an AGP 3 host would add 0x20
    EXPECT_EQ((e->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) != 0, what == "zel-d2") << what;
    EXPECT_EQ(e->pShared->ulBusFlags, busFlags.at(what)) << what;
    EXPECT_EQ((e->FeatureFlags.ulDisable0 & MPF0_DISABLE_DMA) != 0, e->pShared->PciGart.pvTable == nullptr) << what;
    // The bus values handed to the display drivers: the host-bridge slot and the bridge's ids.
    EXPECT_EQ(e->pShared->ulBusValue, 0u) << what;  // the host bridge at 0:0.0
    EXPECT_EQ(e->pShared->ausBusInfo[0], rig.host.bridge_vendor) << what;
    EXPECT_EQ(e->pShared->ausBusInfo[1], rig.host.bridge_device) << what;
  }
}

// Every chip on either ROM kind, with its default and its largest memory, started as the adapter that owns
// VGA (its firmware posted it, and the find reads its memory size) and as another adapter (found unposted, on
// its frame-buffer range): the find and post end with the memory the board carries, and register 62 still
// reads that size afterwards (the post of a legacy ROM sizes the memory from it; a command-table ROM's post
// writes it, and the library's memory-channel setup of a four-channel part writes it back in the encoding the
// miniport reads).
TEST_F(Startup, EveryChipFindsTheMemoryItsBoardCarriesThroughEitherRomKind) {
  for (const sim::hw::ChipPreset& chip : sim::hw::ChipPresets()) {
    for (sim::hw::RomKind rom : {sim::hw::RomKind::Legacy, sim::hw::RomKind::CommandTable}) {
      for (std::uint32_t mb : std::set<std::uint32_t>{chip.default_memory_mb, chip.max_memory_mb}) for (bool vga : {true, false}) {
        const std::string what = std::string(chip.name) + ", " + std::string(sim::hw::to_string(rom)) + " ROM, " +
                                 std::to_string(mb) + " MB" + (vga ? ", owns VGA" : ", not the VGA owner");
        Reset();
        rig.boards.push_back(mp_test::Board(std::string(chip.name), 1, 0, vga));
        rig.boards.back().rom = rom;
        rig.boards.back().memory_mb = mb;
        Start();
        Adapter* a = Find(0);
        ASSERT_EQ(a->find_status(), NO_ERROR) << what;
        PHW_DEVICE_EXTENSION e = Ext(a);
        ASSERT_TRUE(port->initialize(a)) << what;
        const ULONG memory = mb << 20;
        EXPECT_EQ(e->ulMemorySize, memory) << what;
        EXPECT_EQ(ulMPReadMemorySize(e), memory) << what;
        EXPECT_EQ(e->ulUsableFrameBufferLength, std::min<ULONG>(memory, chip.fb_aperture_mb << 20)) << what;
      }
    }
  }
}

// "WmVidMemSize" below the board's memory is the memory the adapter reports, whichever post ran and whether
// or not the adapter owns VGA; a limit above the memory changes nothing.
TEST_F(Startup, VideoMemoryLimitHoldsThroughEitherRomKind) {
  constexpr ULONG kMB = 0x100000;
  struct Case {
    const char* chip;
    sim::hw::RomKind rom;
    bool vga;
    ULONG limitMb, expectMb;
  } cases[] = {
      {"zel-d2", sim::hw::RomKind::Legacy, true, 32, 32},       {"zel-d2", sim::hw::RomKind::Legacy, false, 32, 32},
      {"zel-v2", sim::hw::RomKind::CommandTable, true, 32, 32}, {"zel-v2", sim::hw::RomKind::CommandTable, false, 32, 32},
      {"zel-v2", sim::hw::RomKind::CommandTable, true, 512, 128},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.chip) + (c.vga ? " owns VGA" : " not the VGA owner") + ", limit " +
                 std::to_string(c.limitMb) + " MB");
    Reset();
    rig.boards.push_back(mp_test::Board(c.chip, 1, 0, c.vga));
    rig.boards.back().rom = c.rom;
    rig.boards.back().memory_mb = 128;
    Boot();
    K().registry().set_dword(std::string(kServiceKey) + "Device0", "WmVidMemSize", c.limitMb * kMB);
    Start();
    Adapter* a = Find(0);
    ASSERT_EQ(a->find_status(), NO_ERROR);
    ASSERT_TRUE(port->initialize(a));
    EXPECT_EQ(Ext(a)->ulMemorySize, c.expectMb * kMB);
    EXPECT_LE(Ext(a)->ulUsableFrameBufferLength, c.expectMb * kMB);
  }
}

struct Order {
  const char* what;
  std::vector<int> initialize;  // function indexes in initialize order
  ULONG device0, device1;       // "Device" of F0 and F1
};

class DualFunction : public Startup, public ::testing::WithParamInterface<Order> {};

TEST_P(DualFunction, SecondFunctionIsLinkedAndCopiedOnce) {
  const Order& o = GetParam();
  DualChip();
  Start();
  Adapter* f0 = Find(0);
  Adapter* f1 = Find(1);
  ASSERT_EQ(f0->find_status(), NO_ERROR);
  ASSERT_EQ(f1->find_status(), NO_ERROR);
  PHW_DEVICE_EXTENSION e0 = Ext(f0), e1 = Ext(f1);

  // Rows and roles: the second function stopped after the PCI header and keeps no ranges.
  const auto& rows = g_MPDriver.aAdapters;
  EXPECT_EQ(rows[0].ucRole, MP_ROLE_FIRST | MP_ROLE_LINKED);
  EXPECT_EQ(rows[1].ucRole, MP_ROLE_SECOND | MP_ROLE_LINKED);
  EXPECT_EQ(e0->pPartner, e1);
  EXPECT_EQ(e1->pPartner, e0);
  EXPECT_EQ(e1->aulCaps[1] & MP_CAP1_SECOND_FUNCTION, MP_CAP1_SECOND_FUNCTION);
  EXPECT_EQ(e1->aulLength[MP_LENGTH_FRAME_BUFFER], 0u);
  EXPECT_EQ(e1->pvRegisters, nullptr);
  EXPECT_EQ(e1->pShared, nullptr);
  EXPECT_TRUE(port->adapter_of(e1)->mappings().empty());

  D().view_displays = {{0, 0x1}, {1, 0x2}};
  // Once the first initialize has made the copy, a field the copy would overwrite marks it: a second
  // copy would take the first function's value (0) back.
  EXPECT_TRUE(port->initialize(o.initialize[0] == 0 ? f0 : f1)) << o.what;
  e1->ulTargetAdapter = 7;
  EXPECT_TRUE(port->initialize(o.initialize[1] == 0 ? f0 : f1)) << o.what;
  EXPECT_EQ(e1->ulTargetAdapter, 7u) << o.what;

  // The copy: once, the shared record and mappings reached through the second head.
  ASSERT_NE(e0->pShared, nullptr);
  EXPECT_EQ(e1->pShared, e0->pShared) << o.what;
  EXPECT_EQ(e0->pShared->ulFlags & MP_SHARED_COPY_DONE, MP_SHARED_COPY_DONE);
  EXPECT_EQ(e1->pvRegisters, e0->pvRegisters);
  EXPECT_EQ(e1->pDalInstance, e0->pDalInstance);
  EXPECT_EQ(e0->ulPartnerSlot, PciSlot(0, 1));
  EXPECT_EQ(ViewOneEnables(), 1u) << o.what;  // in either order, once the first function's layer runs
  EXPECT_EQ(e1->ulDisplayIndex, 1u);
  EXPECT_EQ(e0->ulDisplayIndex, 0u);
  EXPECT_EQ(e1->ulViewState & ~MP_VIEW_ENABLED, MP_VIEW_COPIED);
  EXPECT_EQ(e1->ulOwnsVga, 0u);
  EXPECT_EQ(e1->pPartner, e0);
  EXPECT_EQ(NameOf(e1), u"System\\CurrentControlSet\\Services\\Vandrelk\\Device1");
  EXPECT_EQ(NameOf(e0), u"System\\CurrentControlSet\\Services\\Vandrelk\\Device0");
  EXPECT_EQ(e1->ulStatusFlags & MP_STATUS_AGP_AVAILABLE, 0u);

  // Numbers follow the initialize order; each adapter keeps its own, and the lookup finds its row.
  EXPECT_EQ(Dword(*port, f0, u"Device"), o.device0) << o.what;
  EXPECT_EQ(Dword(*port, f1, u"Device"), o.device1) << o.what;
  EXPECT_EQ(e0->ArrayConfig.ulAdapterNumber, o.device0);
  EXPECT_EQ(e1->ArrayConfig.ulAdapterNumber, o.device1);
  ULONG row = 77;
  ASSERT_TRUE(bMPFindAdapterByNumber(o.device1, &row));
  EXPECT_EQ(row, 1u);

  // The library handle of the second head is the first one's (the copy shares the libraries).
  MP_ADAPTER_INFO info{};
  vMPGetAdapterInfo(MPHandleOf(e1), &info);
  EXPECT_EQ(info.ulFlags & MP_ADAPTER_INFO_DUAL_FUNCTION, MP_ADAPTER_INFO_DUAL_FUNCTION);
  EXPECT_EQ(info.pvFrameBuffer, e0->pvFrameBuffer);

  // The views are assigned: each head's display set stored, both views left disabled.
  EXPECT_EQ(e0->pShared->ulFlags & MP_SHARED_VIEWS_ASSIGNED, MP_SHARED_VIEWS_ASSIGNED) << o.what;
  EXPECT_EQ(D().dal_disabled, (std::vector<ULONG>{1, 0})) << o.what;
  EXPECT_EQ(e0->ulViewDisplays, 0x1u) << o.what;
  EXPECT_EQ(e1->ulViewDisplays, 0x2u) << o.what;
  EXPECT_EQ(e0->ulViewState & MP_VIEW_ENABLED, 0u) << o.what;
  EXPECT_EQ(e1->ulViewState, MP_VIEW_COPIED) << o.what;
}

INSTANTIATE_TEST_SUITE_P(Orders, DualFunction,
                         ::testing::Values(Order{"F0 then F1", {0, 1}, 0, 1}, Order{"F1 before F0", {1, 0}, 1, 0}));

// What the second head holds at the end of start-up, by name; pointers into the chip's state are
// compared with the first head's, because each start-up allocates them anew.
using Snapshot = std::vector<std::pair<std::string, ULONGLONG>>;

Snapshot SecondHeadAfterStartup(PHW_DEVICE_EXTENSION e0, PHW_DEVICE_EXTENSION e1) {
  Snapshot s = {
      {"memory size", e1->ulMemorySize},
      {"usable frame-buffer length", e1->ulUsableFrameBufferLength},
      {"memory clock", e1->usMemoryClock},
      {"engine clock", e1->usEngineClock},
      {"memory width", e1->ulLibraryParam12},
      {"multimedia buffers are the chip's",
       std::memcmp(e1->apvMmBuffers, e0->apvMmBuffers, sizeof e1->apvMmBuffers) == 0},
      {"multimedia buffer 0 present", e1->apvMmBuffers[0] != nullptr},
      {"multimedia entries are the chip's",
       std::memcmp(e1->apfnMmEntries, e0->apfnMmEntries, sizeof e1->apfnMmEntries) == 0},
      {"interrupt-layer context is the chip's", e1->pMmInterruptContext == e0->pMmInterruptContext},
      {"child count", e1->ulChildCount},
      {"controller count", e1->ulControllerCount},
      {"child enumeration", e1->ulChildEnumeration},
      {"layer started", e1->ulDalStarted},
      {"power state", e1->ulPowerState},
      {"status flags", e1->ulStatusFlags},
      {"view state", e1->ulViewState},
      {"display set", e1->ulViewDisplays},
      {"display connections", e1->ulDisplayConnections},
      {"first head's view state", e0->ulViewState},
      {"first head's display set", e0->ulViewDisplays},
      {"shared flags", e0->pShared ? e0->pShared->ulFlags : 0xDEAD},
  };
  for (ULONG i = 0; i < MP_DISPLAY_KIND_MASKS; ++i)
    s.push_back({"display-kind mask " + std::to_string(i), e1->aulDisplayKindMasks[i]});
  return s;
}

TEST_F(Startup, SecondHeadInitializedFirstEndsAsWhenInitializedLast) {
  struct Case {
    const char* what;
    ULONG mm_init_result;  // nonzero: the multimedia library refuses to start and its buffers are freed
  } cases[] = {{"multimedia library starts", 0}, {"multimedia library refuses", 1}};
  for (const Case& c : cases) {
    Snapshot seen[2];
    for (int order = 0; order < 2; ++order) {
      mp_test::ResetDoubles();
      vMPResetDriverState();
      options.service_pack_major = 2;  // tablet rotation is set at initialize
      DualChip();
      D().dal_displays = {{0, 0}, {3, 0}, {1, 0}};
      D().view_displays = {{0, 0x1}, {1, 0x6}};
      D().mm_init_result = c.mm_init_result;
      Start();
      Adapter* f0 = Find(0);
      Adapter* f1 = Find(1);
      ASSERT_EQ(f1->find_status(), NO_ERROR) << c.what;
      PHW_DEVICE_EXTENSION e0 = Ext(f0), e1 = Ext(f1);
      // Tablet rotation is off by default; allowed here, the first function's initialize sets its bit.
      e0->FeatureFlags.ulDisable2 &= ~MPF2_DISABLE_TABLETPC_ROTATION;
      const bool secondFirst = order == 1;
      ASSERT_TRUE(port->initialize(secondFirst ? f1 : f0)) << c.what;
      ASSERT_TRUE(port->initialize(secondFirst ? f0 : f1)) << c.what;
      seen[order] = SecondHeadAfterStartup(e0, e1);
      EXPECT_EQ(ViewOneEnables(), 1u) << c.what << (secondFirst ? ", F1 first" : ", F0 first");
      EXPECT_EQ(e1->ulStatusFlags & MP_STATUS_TABLET_ROTATION, MP_STATUS_TABLET_ROTATION) << c.what;
      EXPECT_EQ(e1->ulUsableFrameBufferLength, Preset("zel-d2").default_memory_mb << 20) << c.what;
      EXPECT_EQ(e1->usMemoryClock, Preset("zel-d2").memory_clock) << c.what;
      EXPECT_EQ(e1->ulChildCount, 3u) << c.what;
      // A library that did not start leaves no freed buffer with either head.
      if (c.mm_init_result) {
        EXPECT_EQ(e1->apvMmBuffers[0], nullptr) << c.what;
      }
      Reset();
    }
    ASSERT_EQ(seen[0].size(), seen[1].size());
    for (std::size_t i = 0; i < seen[0].size(); ++i)
      EXPECT_EQ(seen[1][i].second, seen[0][i].second) << c.what << ": " << seen[0][i].first;
  }
}

TEST_F(Startup, LateViewAssignmentCallsTheLayerUnderItsLock) {
  DualChip();
  Start();
  Adapter* f0 = Find(0);
  Adapter* f1 = Find(1);
  ASSERT_TRUE(port->initialize(f1));
  PHW_DEVICE_EXTENSION e0 = Ext(f0);
  std::atomic<unsigned> calls{0}, unlocked{0};
  D().dal_watch = [&](bool entering) {
    if (!entering) return;
    ++calls;
    if (!bMPHoldsDalLock(e0)) ++unlocked;
  };
  ASSERT_TRUE(port->initialize(f0));
  D().dal_watch = nullptr;
  EXPECT_EQ(ViewOneEnables(), 1u);
  EXPECT_EQ(D().dal_disabled, (std::vector<ULONG>{1, 0}));
  EXPECT_GT(calls.load(), 0u);
  EXPECT_EQ(unlocked.load(), 0u);
  EXPECT_FALSE(bMPHoldsDalLock(e0));  // and left free
}

TEST_F(Startup, TwoChipsEachKeepTheirOwnRecord) {
  DualChip();
  rig.boards.push_back(mp_test::Board("zel-s1", 1, 1, false));
  Start();
  port->start_all();
  std::vector<Adapter*> all = port->adapters();
  ASSERT_EQ(all.size(), 3u);
  for (Adapter* a : all) EXPECT_TRUE(a->started());
  PHW_DEVICE_EXTENSION a0 = Ext(all[0]), a1 = Ext(all[1]), b = Ext(all[2]);
  EXPECT_NE(b->pShared, a0->pShared);
  EXPECT_EQ(a1->pShared, a0->pShared);
  EXPECT_EQ(g_MPDriver.aAdapters[2].pExtension, b);
  EXPECT_EQ(g_MPDriver.aAdapters[2].ucRole, 0);  // a chip of one function takes no role
  EXPECT_EQ(b->pPartner, nullptr);  // a first function without a second one
  EXPECT_EQ(Dword(*port, all[2], u"Device"), 2u);
  EXPECT_EQ(g_MPDriver.ulAdapterCount, 3u);
  EXPECT_EQ(g_MPDriver.ulFindCount, 3u);
}

// ---- failures of find ----

struct Failure {
  const char* what;
  std::function<void(Startup&)> arrange;  // on the booted machine, before the driver loads
  bool vga;                               // the chip owns the legacy VGA ranges
  VP_STATUS status;
  std::vector<std::pair<VP_STATUS, ULONG>> events;
};

class FindFailure : public Startup, public ::testing::WithParamInterface<Failure> {};

constexpr VP_STATUS kMap = MP_EVENT_MAP_FAILED;

TEST_P(FindFailure, TearsDownEverythingAndRefusesTheSecondFunction) {
  const Failure& f = GetParam();
  DualChip(f.vga);
  Boot();
  f.arrange(*this);
  Start();
  Adapter* f0 = Find(0);
  EXPECT_EQ(f0->find_status(), f.status) << f.what;
  EXPECT_EQ(Events(), f.events) << f.what;
  PHW_DEVICE_EXTENSION e0 = Ext(f0);
  if (f.status == NO_ERROR) return;

  // Everything built is given back: no pool of the adapter, no mapping, no claimed range.
  EXPECT_EQ(K().pool().blocks(ulMPPoolTag(e0)), 0u) << f.what << "\n" << K().pool().report();
  EXPECT_TRUE(f0->mappings().empty()) << f.what;
  EXPECT_EQ(e0->pShared, nullptr);
  EXPECT_EQ(e0->pDalInstance, nullptr);
  EXPECT_EQ(e0->pvRomImage, nullptr);
  EXPECT_EQ(g_MPDriver.aAdapters[0].pExtension, nullptr);
  EXPECT_EQ(g_MPDriver.aAdapters[0].ucRole & MP_ROLE_TORN_DOWN, MP_ROLE_TORN_DOWN) << f.what;

  // The chip's second function then fails its find and its initialize.
  port->options().config_length = 0;
  port->options().refuse_mapping = nullptr;
  View().short_reads.clear();
  Adapter* f1 = Find(1);
  EXPECT_EQ(f1->find_status(), MP_DEVICE_UNUSABLE) << f.what;
  EXPECT_EQ(g_MPDriver.aAdapters[1].pExtension, nullptr) << f.what;  // its row holds no extension
  EXPECT_EQ(g_MPDriver.aAdapters[1].ucRole, MP_ROLE_SECOND) << f.what;
  EXPECT_FALSE(HwInitialize(f1->extension())) << f.what;
}

// The first function's register aperture (the 64 KB memory range) and frame buffer (the first range).
ULONGLONG RegistersOf(Startup& t) {
  for (const auto& r : t.Function(0).resources)
    if (!r.io && r.length == sim::hw::Chip::kRegisterApertureSize) return r.base;
  return 0;
}
ULONGLONG FrameBufferOf(Startup& t) { return t.Function(0).resources[0].base; }

// The ROM of the first function with its header pointer beyond the image: the library finds no tables.
std::vector<UCHAR> DamagedRom(Startup& t) {
  std::vector<UCHAR> rom = t.Chip().rom_image();
  rom[0x48] = 0xF0;
  rom[0x49] = 0xFF;
  return rom;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FindFailure,
    ::testing::Values(
        Failure{"configuration record one dword short",
                [](Startup& t) { t.port->options().config_length = MP_CONFIG_INFO_MIN_LENGTH - 4; },
                true, MP_BAD_PARAMETER, {{MP_EVENT_BUFFER_TOO_SMALL, 12}}},
        Failure{"short PCI header", [](Startup& t) { t.View().short_reads[kF0] = 64; }, true, MP_DEVICE_UNUSABLE,
                {{MP_EVENT_NO_CONFIGURATION, 13}}},
        Failure{"ROM size byte 3", [](Startup& t) { t.View().roms[kF0] = RomWithSize(t.Chip(), 3); }, false,
                MP_DEVICE_UNUSABLE, {{kMap, 3074}}},
        Failure{"ROM size byte 3 on the VGA owner: the refused image is not mapped again, the library has none",
                [](Startup& t) { t.View().roms[kF0] = RomWithSize(t.Chip(), 3); }, true, MP_DEVICE_UNUSABLE,
                {{kMap, 26}}},
        Failure{"no ROM", [](Startup& t) { t.View().roms[kF0] = std::nullopt; }, false, MP_DEVICE_UNUSABLE,
                {{kMap, 3073}}},
        Failure{"register map refused",
                [](Startup& t) {
                  const ULONGLONG registers = RegistersOf(t);
                  t.port->options().refuse_mapping = [registers](ULONGLONG at, ULONG, bool) { return at == registers; };
                },
                false, MP_DEVICE_UNUSABLE, {{kMap, 16}}},
        Failure{"frame buffer refused at every length",
                [](Startup& t) {
                  const ULONGLONG fb = FrameBufferOf(t);
                  t.port->options().refuse_mapping = [fb](ULONGLONG at, ULONG, bool) { return at == fb; };
                },
                true, MP_DEVICE_UNUSABLE, {{kMap, 21}}},
        Failure{"no pool for the shared record",
                [](Startup& t) { t.K().pool().fail_next(1, std::nullopt, MP_SHARED_ADAPTER_SIZE); }, true,
                MP_NO_MEMORY, {}},
        Failure{"no pool for a block of the display layer",
                [](Startup& t) { t.K().pool().fail_next(1, std::nullopt, 2048); }, true, MP_NO_MEMORY, {}},
        Failure{"the library does not know the chip",
                [](Startup& t) {
                  t.View().device_ids[kF0] = 0x5AFF;  // an id the library has no row for
                },
                true, MP_DEVICE_UNUSABLE, {}},
        Failure{"the library finds no tables in the ROM", [](Startup& t) { t.View().roms[kF0] = DamagedRom(t); },
                false, MP_DEVICE_UNUSABLE, {}}),
    [](const ::testing::TestParamInfo<Failure>& info) { return "Row" + std::to_string(info.index); });

TEST_F(Startup, ChipThatNeedsTheBusModeStrapIsRefusedWithoutIt) {
  // This revision of the one-function chip needs its board's bus-mode strap (the library's capability
  // word 1 bit 17); the library senses the strap at find.
  for (const bool fitted : {true, false}) {
    Reset();
    SingleChip();
    Boot();
    sim::hw::AsicStraps straps = sim::hw::DefaultAsicStraps(Preset("zel-s1"));
    straps.bus_mode = fitted;
    sim::hw::InstallAsicRegisters(Chip(), straps);
    Start();
    Adapter* a = Find(0);
    PHW_DEVICE_EXTENSION e = Ext(a);
    EXPECT_EQ(e->aulCaps[1] & 0x20000, 0x20000u) << fitted;
    EXPECT_EQ(a->find_status(), fitted ? NO_ERROR : MP_DEVICE_UNUSABLE) << fitted;
    if (fitted) continue;
    EXPECT_TRUE(Events().empty());
    EXPECT_EQ(K().pool().blocks(ulMPPoolTag(e)), 0u) << K().pool().report();
    EXPECT_TRUE(a->mappings().empty());
  }
}

TEST_F(Startup, TheBusModeStrapReadsTheSameThroughEitherRomKind) {
  // The two-function chip's revision that needs the strap is found when its board carries it, whether
  // the library senses the strap through the registers (legacy ROM) or through the command-table ROM's
  // table 58, and refused when the board does not carry it. Its boards carry the strap by default.
  struct Case {
    sim::hw::RomKind rom;
    std::optional<bool> fitted;  // absent: the board's default straps
  };
  for (const Case& c : {Case{sim::hw::RomKind::Legacy, std::nullopt}, Case{sim::hw::RomKind::Legacy, true},
                        Case{sim::hw::RomKind::Legacy, false}, Case{sim::hw::RomKind::CommandTable, std::nullopt},
                        Case{sim::hw::RomKind::CommandTable, true}, Case{sim::hw::RomKind::CommandTable, false}}) {
    const std::string what = std::string(sim::hw::to_string(c.rom)) + " ROM, strap " +
                             (c.fitted ? (*c.fitted ? "fitted" : "not fitted") : "by default");
    Reset();
    rig.boards.push_back(mp_test::Board("zel-v2", 1, 0, true));
    rig.boards.back().rom = c.rom;
    Boot();
    if (c.fitted) {
      sim::hw::AsicStraps straps = sim::hw::DefaultAsicStraps(Preset("zel-v2"));
      straps.bus_mode = *c.fitted;
      sim::hw::InstallAsicRegisters(Chip(), straps);
    }
    Start();
    Adapter* a = Find(0);
    EXPECT_EQ(Ext(a)->aulCaps[1] & 0x20000, 0x20000u) << what;
    EXPECT_EQ(a->find_status(), c.fitted.value_or(true) ? NO_ERROR : MP_DEVICE_UNUSABLE) << what;
  }
}

TEST_F(Startup, RomCopiedFromTheFrameBufferIsFreedWhenTheRegistersAreRefused) {
  // The chip that keeps its ROM image in the frame buffer, without a ROM the port can read: the find
  // copies the image from the frame buffer.
  rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, false));
  view_setup = [](mp_test::RigView& v) { v.roms[kF0] = std::nullopt; };
  Start();
  Adapter* a = Find(0);
  ASSERT_EQ(a->find_status(), NO_ERROR);
  ASSERT_NE(Ext(a)->pvRomImage, nullptr);
  const auto* copy = static_cast<const UCHAR*>(Ext(a)->pvRomImage);
  const std::vector<UCHAR>& rom = Chip().rom_image();
  EXPECT_EQ(std::vector<UCHAR>(copy, copy + 512), std::vector<UCHAR>(rom.begin(), rom.begin() + 512));

  // Then with the registers refused the copy is freed.
  Reset();
  rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, false));
  view_setup = [](mp_test::RigView& v) { v.roms[kF0] = std::nullopt; };
  Boot();
  const ULONGLONG registers = RegistersOf(*this);
  port->options().refuse_mapping = [registers](ULONGLONG at, ULONG, bool) { return at == registers; };
  Start();
  a = Find(0);
  EXPECT_EQ(a->find_status(), MP_DEVICE_UNUSABLE);
  EXPECT_EQ(Events(), (std::vector<std::pair<VP_STATUS, ULONG>>{{kMap, 16}}));
  EXPECT_EQ(K().pool().blocks(ulMPPoolTag(Ext(a))), 0u) << K().pool().report();
  EXPECT_TRUE(a->mappings().empty());
  EXPECT_EQ(Ext(a)->pvRomImage, nullptr);
}

TEST_F(Startup, VgaOwnerWithoutRomWalksPagesFiveToTwelve) {
  SingleChip();
  Boot();
  View().roms[kF0] = std::nullopt;
  std::vector<ULONGLONG> mapped;
  port->options().refuse_mapping = [&mapped](ULONGLONG at, ULONG, bool) {
    mapped.push_back(at);
    return false;
  };
  Start();
  Adapter* a = Find(0);
  std::vector<ULONG> pages;  // the ROM pages selected through the chip hook, in order
  for (const sim::hw::RegisterAccess& r : Chip().access_log())
    if (r.write && r.index == 112) pages.push_back(r.value >> 24);
  EXPECT_EQ(pages, (std::vector<ULONG>{5, 6, 7, 8, 9, 10, 11, 12}));
  EXPECT_EQ(Events(), (std::vector<std::pair<VP_STATUS, ULONG>>{{kMap, 25}}));
  // No image could be had: the ROM fields are cleared, so the legacy step does not map the ROM range
  // behind the port's back, and the library, finding no ROM, refuses the chip.
  EXPECT_EQ(std::count(mapped.begin(), mapped.end(), Function(0).resources[3].base), 0);
  EXPECT_EQ(a->find_status(), MP_DEVICE_UNUSABLE);
  EXPECT_EQ(Ext(a)->pvRomImage, nullptr);
  EXPECT_EQ(Ext(a)->aulLength[MP_LENGTH_ROM], 0u);
  EXPECT_EQ(Ext(a)->aullPhysical[MP_RANGE_ROM], 0u);
}

TEST_F(Startup, FrameBufferMappingHalvesUntilItFits) {
  SingleChip();
  rig.boards[0].memory_mb = 64;  // as much memory as range
  Boot();
  std::vector<ULONG> tried;
  const ULONGLONG fb = FrameBufferOf(*this);
  port->options().refuse_mapping = [&](ULONGLONG at, ULONG length, bool) {
    if (at != fb) return false;
    tried.push_back(length);
    return length > 0x1000000;
  };
  Start();
  Adapter* a = Find(0);
  ASSERT_EQ(a->find_status(), NO_ERROR);
  EXPECT_EQ(tried, (std::vector<ULONG>{0x4000000, 0x2000000, 0x1000000}));
  EXPECT_EQ(Ext(a)->ulMappedFrameBufferLength, 0x1000000u);
  EXPECT_EQ(Ext(a)->ulUsableFrameBufferLength, 0x1000000u);
}

TEST_F(Startup, FrameBufferRefusedEverywhereTriesDownToOneByte) {
  SingleChip();
  rig.boards[0].memory_mb = 64;
  Boot();
  unsigned attempts = 0;
  const ULONGLONG fb = FrameBufferOf(*this);
  port->options().refuse_mapping = [&](ULONGLONG at, ULONG, bool) { return at == fb && ++attempts; };
  Start();
  EXPECT_EQ(Find(0)->find_status(), MP_DEVICE_UNUSABLE);
  EXPECT_EQ(attempts, 27u);  // 64 MB, 32 MB, ... 1 byte
}

TEST_F(Startup, InitializeFailureTearsDownAndFailsTheSecondFunction) {
  DualChip(false);
  view_setup = [](mp_test::RigView& v) { v.roms[kF0] = RomWithoutFittingMemory("zel-d2"); };  // the post fails
  Start();
  Adapter* f0 = Find(0);
  Adapter* f1 = Find(1);
  ASSERT_EQ(f0->find_status(), NO_ERROR);
  EXPECT_FALSE(port->initialize(f0));
  EXPECT_EQ(D().dal_initializations, 0u);  // it stopped at the post, before the display layer
  EXPECT_EQ(K().pool().blocks(ulMPPoolTag(Ext(f0))), 0u) << K().pool().report();
  EXPECT_TRUE(f0->mappings().empty());
  EXPECT_FALSE(port->initialize(f1));
}

TEST_F(Startup, DisplayLayerThatDoesNotStartFailsInitialize) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
  } cases[] = {
      {"initialization refused", [] { D().dal_initialize = FALSE; }},
      {"initialization answers neither TRUE nor FALSE", [] { D().dal_initialize = 2; }},
      {"first view refused", [] { D().dal_enable_results = {DAL_ENABLE_NO_MODE}; }},
      {"adapter summary refused", [] { D().dal_request_results[DALREQ_ADAPTER_GET_INFO] = 6; }},
  };
  for (const Case& c : cases) {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    SingleChip();
    c.arrange();
    Start();
    Adapter* a = Find(0);
    ASSERT_EQ(a->find_status(), NO_ERROR) << c.what;
    EXPECT_FALSE(port->initialize(a)) << c.what;
    EXPECT_EQ(K().pool().blocks(ulMPPoolTag(Ext(a))), 0u) << c.what;
    Reset();
  }
}

TEST_F(Startup, CopyEnablesTheSecondViewThroughConflicts) {
  struct Case {
    const char* what;
    std::deque<ULONG> results;  // of ulDALEnableView after the first view
    bool assigned;
    ULONG pending;
  } cases[] = {
      {"enabled at once", {DAL_ENABLE_OK}, true, 0},
      {"no mode", {DAL_ENABLE_NO_MODE}, false, 0},
      {"overlay in the way", {DAL_ENABLE_OVERLAY}, false, 1},
      {"a conflict nobody resolves", {2}, false, 0},
  };
  // The second function's initialize either follows the first's or comes before it (then the first
  // function's last step enables the second view on the copy made earlier).
  for (const bool secondFirst : {false, true}) {
    for (const Case& c : cases) {
      const std::string what = std::string(c.what) + (secondFirst ? ", F1 first" : ", F0 first");
      mp_test::ResetDoubles();
      vMPResetDriverState();
      DualChip();
      Start();
      Adapter* f0 = Find(0);
      Adapter* f1 = Find(1);
      D().dal_enable_results = {DAL_ENABLE_OK};
      for (ULONG r : c.results) D().dal_enable_results.push_back(r);
      if (secondFirst) {
        ASSERT_TRUE(port->initialize(f1)) << what;
      }
      ASSERT_TRUE(port->initialize(f0)) << what;  // a second view that cannot be had fails nothing
      PHW_DEVICE_EXTENSION e0 = Ext(f0), e1 = Ext(f1);
      EXPECT_EQ((e0->pShared->ulFlags & MP_SHARED_VIEWS_ASSIGNED) != 0, c.assigned) << what;
      EXPECT_EQ(ViewOneEnables(), 1u) << what;
      EXPECT_EQ(D().dal_disabled.empty(), !c.assigned) << what;
      EXPECT_EQ(e1->ulDisplayChangePending, c.pending) << what;
      EXPECT_EQ(e1->ulDisplayConnections, 0x3u) << what;  // refreshed by the detection before the enable
      EXPECT_EQ(e0->ulDisplayConnections, 0x3u) << what;
      if (!secondFirst) {
        EXPECT_TRUE(port->initialize(f1)) << what;
      }
      Reset();
    }
  }
}

thread_local bool t_initializing = false;  // set on the thread that runs the first function's initialize

TEST_F(Startup, OneHeadServesTheLayerWhileTheOtherInitializes) {
  // The second function is initialized first: it receives the core state, the shared layer instance
  // among it, and serves display-layer requests while the first function starts the layer. Until the
  // layer is started they are refused without reaching it; after, they are answered.
  DualChip();
  Start();
  Adapter* f0 = Find(0);
  Adapter* f1 = Find(1);
  ASSERT_TRUE(port->initialize(f1));
  ASSERT_NE(Ext(f1)->pDalInstance, nullptr);
  ASSERT_EQ(Ext(f1)->pDalInstance, Ext(f0)->pDalInstance);

  std::atomic<int> inside{0}, most{0};
  std::atomic<unsigned> early{0};
  std::atomic<unsigned> asked{0};
  std::atomic<bool> done{false};
  sim::nt::Dispatcher& dispatcher = K().dispatcher();
  const std::size_t idle = dispatcher.waiting();
  PHW_DEVICE_EXTENSION e0 = Ext(f0);
  D().dal_watch = [&](bool entering) {
    if (!entering) {
      --inside;
      return;
    }
    // The serving head in the layer before the first function has started it.
    if (!t_initializing && !std::atomic_ref<ULONG>(e0->ulDalStarted).load()) ++early;
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Each head stays in the layer, pausing, until the other has had its chance to come in: the
    // initializing head until a request of the serving head has arrived (answered, refused or waiting at
    // the lock); the serving head a little, until the initializing head waits at the lock or is done.
    const unsigned asked_before = asked.load();
    const int stay = t_initializing ? 2000 : 50;
    for (int i = 0; i < stay && most.load() == 1 && dispatcher.waiting() == idle && !done.load() &&
                    (!t_initializing || asked.load() == asked_before);
         ++i)
      KeYieldProcessor();
  };

  D().view_controllers[1] = 0x2;
  std::atomic<bool> initializing{false};
  std::atomic<unsigned> asked_during{0}, wrong{0};
  sim::nt::ActorThread server([&] {
    while (!done.load()) {
      const bool during = initializing.load();
      DAL_REQUEST r{sizeof r, DALREQ_ADAPTER_GET_VIEW_CONTROLLERS, 0, 1};
      DAL_VIEW_CONTROLLERS_REPLY reply{};
      ULONG n = 0;
      const VP_STATUS s = port->device_io_control(f1, IOCTL_MP_DAL_REQUEST, &r, sizeof r, &reply, sizeof reply, &n);
      // Answered whole, or refused with nothing written.
      const bool answered = s == NO_ERROR && n == sizeof reply && reply.ulViewControllers == 0x2;
      if (!answered && (s != MP_REFUSED || n != 0)) ++wrong;
      ++asked;
      if (during && !done.load()) ++asked_during;
      KeYieldProcessor();  // the initializing head goes on between requests
    }
  }, "server");
  BOOLEAN started = FALSE;
  sim::nt::ActorThread initializer([&] {
    t_initializing = true;
    while (asked.load() == 0) KeYieldProcessor();
    initializing = true;
    started = port->initialize(f0);
    done = true;
  }, "initializer");
  initializer.join();
  server.join();
  D().dal_watch = nullptr;

  EXPECT_TRUE(started);
  EXPECT_EQ(Ext(f0)->ulDalStarted, 1u);
  EXPECT_EQ(Ext(f1)->ulDalStarted, 1u);
  EXPECT_GT(asked_during.load(), 0u);
  EXPECT_EQ(most.load(), 1) << "two calls were inside the display layer at once";
  EXPECT_EQ(wrong.load(), 0u);
  EXPECT_EQ(early.load(), 0u) << "a request reached the layer before it was started";
  // Once started, the second head's requests are answered.
  DAL_REQUEST r{sizeof r, DALREQ_ADAPTER_GET_VIEW_CONTROLLERS, 0, 1};
  DAL_VIEW_CONTROLLERS_REPLY reply{};
  ULONG n = 0;
  EXPECT_EQ(port->device_io_control(f1, IOCTL_MP_DAL_REQUEST, &r, sizeof r, &reply, sizeof reply, &n), NO_ERROR);
  EXPECT_EQ(reply.ulViewControllers, 0x2u);
}

TEST_F(Startup, Windows2000RegistersWithTheOlderLayoutAndSkipsXpServices) {
  // Two heads on one function: XP would create a secondary display.
  rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, true));
  options.reject_xp_init_data = true;
  Start();
  EXPECT_EQ(g_MPDriver.ulOsVersion, MP_OS_2000);
  EXPECT_EQ(port->accepted_init_data_size(), VIDEO_HW_INIT_DATA_SIZE_W2K);
  port->start_all();
  Adapter* a = port->adapters()[0];
  EXPECT_TRUE(a->started());
  PHW_DEVICE_EXTENSION e = Ext(a);
  EXPECT_EQ(g_MPDriver.Services.pfnAllocatePool, nullptr);
  EXPECT_EQ(g_MPDriver.Services.pfnRegisterBugcheckCallback, nullptr);
  EXPECT_EQ(e->pPartner, nullptr);
  EXPECT_EQ(port->adapters().size(), 1u);  // no secondary display
  EXPECT_EQ(g_MPDriver.OsVersion.Size, 0u);
}

TEST_F(Startup, XpCreatesTheSecondHeadOfASingleFunctionChip) {
  rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, true));
  options.service_pack_major = 2;
  Start();
  port->start_all();
  EXPECT_EQ(g_MPDriver.ulOsVersion, MP_OS_XP_SP2);

  auto all = port->adapters();
  ASSERT_EQ(all.size(), 2u);
  PHW_DEVICE_EXTENSION first = Ext(all[0]), second = Ext(all[1]);
  EXPECT_TRUE(all[1]->secondary());
  EXPECT_EQ(first->pPartner, second);
  EXPECT_EQ(second->ulDisplayIndex, 1u);
  EXPECT_EQ(second->pPartner, first);
  EXPECT_EQ(second->pShared, first->pShared);
  EXPECT_NE(first->pDmaAdapter, nullptr);
}

// Each head starts with the angle its own key keeps (the display driver's saved rotation): the second
// head's is not the first head's that came with the copy. The device information reports it. A key that
// holds no quarter-turn count (0-3) starts its head unrotated.
TEST_F(Startup, EachHeadStartsWithTheRotationItsOwnKeyKeeps) {
  const struct {
    ULONG first, second;  // as the keys keep them
    ULONG first_after, second_after;
  } cases[] = {{0, 1, 0, 1}, {3, 0, 3, 0}, {2, 2, 2, 2}, {90, 0xFFFFFFFF, 0, 0}, {1, 4, 1, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + ", " + std::to_string(c.second));
    Reset();
    rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, true));
    options.service_pack_major = 2;
    Boot();
    const std::string key = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device";
    K().registry().set_dword(key + "0", "RotationAngle", c.first);
    K().registry().set_dword(key + "1", "RotationAngle", c.second);
    Start();
    port->start_all();
    auto all = port->adapters();
    ASSERT_EQ(all.size(), 2u);
    PHW_DEVICE_EXTENSION first = Ext(all[0]), second = Ext(all[1]);
    EXPECT_EQ(first->ulRotationAngle, c.first_after);
    EXPECT_EQ(second->ulRotationAngle, c.second_after);
    EXPECT_EQ(first->aulFindOptionsA[MP_OPT_ROTATION_ANGLE], c.first_after);
    EXPECT_EQ(second->aulFindOptionsA[MP_OPT_ROTATION_ANGLE], c.second_after)
        << "the angle the device information reports";
  }
}

TEST_F(Startup, SecondFunctionWithoutALinkedFirstIsNotInitialized) {
  DualChip();
  view_setup = [](mp_test::RigView& v) { v.hidden.insert(kF0); };  // a lone second function
  Start();
  Adapter* a = Find(0);
  EXPECT_EQ(a->find_status(), NO_ERROR);
  EXPECT_EQ(g_MPDriver.aAdapters[0].ucRole, MP_ROLE_SECOND);
  EXPECT_FALSE(port->initialize(a));
}

TEST_F(Startup, EveryDisplayKindLandsInItsOwnMask) {
  // The seven masks in their order: kind 0, kind 2, kind 1, kind 3, kind 0 sub-kind 2, kind 3 sub-kind 2,
  // kind 4. Display i is of the i-th kind of that order; an unknown kind comes last and is in no mask.
  D().dal_displays = {{0, 0}, {2, 0}, {1, 0}, {3, 0}, {0, 2}, {3, 2}, {4, 0}, {9, 0}};
  SingleChip();
  Start();
  Adapter* a = Find(0);
  ASSERT_EQ(a->find_status(), NO_ERROR);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  EXPECT_EQ(e->ulChildCount, 8u);
  for (ULONG slot = 0; slot < MP_DISPLAY_KIND_MASKS; ++slot)
    EXPECT_EQ(e->aulDisplayKindMasks[slot], 1u << slot) << "mask " << slot;
}

TEST_F(Startup, SecondFunctionFailingBeforeItKnowsItsRoleLeavesTheFoundFirstAlone) {
  // The second function's header reads stop short: at 32 bytes it cannot be identified, at 64 it is
  // identified but its full header cannot be read. Either way it fails before it learns that it is the
  // chip's second function; the chip's first function, found already, keeps its row and starts.
  const std::pair<ULONG, ULONG> f1Slot{1, PciSlot(0, 1)};
  struct Case {
    ULONG bytes;
    std::vector<std::pair<VP_STATUS, ULONG>> events;
  };
  for (const Case& c : {Case{32, {}}, Case{64, {{MP_EVENT_NO_CONFIGURATION, 13}}}}) {
    Reset();
    DualChip();
    Start();
    Adapter* f0 = Find(0);
    ASSERT_EQ(f0->find_status(), NO_ERROR);
    PHW_DEVICE_EXTENSION e0 = Ext(f0);
    const std::size_t pool = K().pool().blocks(ulMPPoolTag(e0));  // the tag is the chip family's
    View().short_reads[f1Slot] = c.bytes;
    Adapter* f1 = Find(1);
    EXPECT_EQ(f1->find_status(), MP_DEVICE_UNUSABLE) << c.bytes;
    EXPECT_EQ(Events(), c.events) << c.bytes;
    EXPECT_EQ(g_MPDriver.aAdapters[0].pExtension, e0) << c.bytes;
    EXPECT_EQ(g_MPDriver.aAdapters[0].ucRole & MP_ROLE_TORN_DOWN, 0) << c.bytes;
    EXPECT_EQ(g_MPDriver.aAdapters[1].pExtension, nullptr) << c.bytes;
    EXPECT_EQ(K().pool().blocks(ulMPPoolTag(e0)), pool) << c.bytes;
    EXPECT_TRUE(f1->mappings().empty()) << c.bytes;
    EXPECT_TRUE(port->initialize(f0)) << c.bytes;
    ULONG row = MP_NO_ROW;
    EXPECT_TRUE(bMPFindAdapterByNumber(e0->ArrayConfig.ulAdapterNumber, &row)) << c.bytes;
    EXPECT_EQ(row, 0u) << c.bytes;
  }
}

}  // namespace

namespace {

TEST_F(Startup, LegacyRangeFailuresNameTheirPlace) {
  struct Case {
    const char* what;
    ULONGLONG at;
    bool io;
    ULONG id;
  } cases[] = {
      {"I/O range", 0xC000, true, 15},  {"legacy memory", 0xA0000, false, 17},
      {"ports 0x3B0", 0x3B0, true, 18}, {"ports 0x3C0", 0x3C0, true, 19},
  };
  for (const Case& c : cases) {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    SingleChip();
    Boot();
    const ULONGLONG at = c.at;
    port->options().refuse_mapping = [&c, at](ULONGLONG where, ULONG, bool io) { return where == at && io == c.io; };
    Start();
    Adapter* a = Find(0);
    EXPECT_EQ(a->find_status(), MP_DEVICE_UNUSABLE) << c.what;
    ASSERT_FALSE(port->error_log().empty()) << c.what;
    EXPECT_EQ(port->error_log().back().error_code, MP_EVENT_MAP_FAILED) << c.what;
    EXPECT_EQ(port->error_log().back().unique_id, c.id) << c.what;
    EXPECT_TRUE(a->mappings().empty()) << c.what;
    EXPECT_EQ(K().pool().blocks(ulMPPoolTag(Ext(a))), 0u) << c.what;
    Reset();
  }
}

TEST_F(Startup, DeviceIdReadBackFromTheChip) {
  // The step reads the id the chip reports in its register (the preset's) and compares it with the
  // one the find holds.
  struct Case {
    const char* what;
    const char* chip;
    ULONG family;
    USHORT id_before;
    ULONG family_after;
    bool takes;  // the chip's id replaces the one held, and the library is told
  } cases[] = {
      {"family 44 takes a new id", "zel-s1", MP_FAMILY_44, 0x5A00, MP_FAMILY_44, true},
      {"family 52 up to the threshold becomes 44", "zel-s1", MP_FAMILY_52, 0x5A00, MP_FAMILY_44, true},
      {"family 52 above it stays", "zel-v2", MP_FAMILY_52, 0x5A00, MP_FAMILY_52, true},
      {"the same id changes nothing", "zel-s1", MP_FAMILY_52, 0x5A11, MP_FAMILY_52, false},
      {"other families keep theirs", "zel-s1", 7, 0x5A00, 7, false},
  };
  for (const Case& c : cases) {
    Reset();
    rig.boards.push_back(mp_test::Board(c.chip, 1, 0, true));
    Start();
    Adapter* a = Find(0);
    ASSERT_EQ(a->find_status(), NO_ERROR) << c.what;
    PHW_DEVICE_EXTENSION e = Ext(a);
    const USHORT chipId = Preset(c.chip).device_id;
    EXPECT_EQ(e->usDeviceId, chipId) << c.what;  // the find's own read agreed with the chip
    e->ulChipFamily = c.family;
    e->usDeviceId = c.id_before;
    ulCAILSetParameter(e->pCailContext, CAIL_PARAM_DEVICE_ID, c.id_before);
    EXPECT_EQ(ulMPRefreshDeviceId(e), MP_OK) << c.what;
    EXPECT_EQ(e->ulChipFamily, c.family_after) << c.what;
    EXPECT_EQ(e->usDeviceId, c.takes ? chipId : c.id_before) << c.what;
    EXPECT_EQ(ulCAILGetParameter(e->pCailContext, CAIL_PARAM_DEVICE_ID), c.takes ? chipId : c.id_before) << c.what;
  }
}

TEST_F(Startup, RotationDefaultsAtInitialize) {
  struct Case {
    const char* what;
    ULONG angle;
    int landscape;  // -1: absent
    ULONG disable;
    ULONG angle_after;
    ULONG landscape_after;  // 0xDEADBEEF: absent
  } cases[] = {
      {"rotated boot comes up unrotated", 1, 1, 0, 0, 1},
      {"unrotated boot drops the request", 0, 1, 0, 0, 0},
      {"without the request the angle stays", 2, -1, 0, 2, 0xDEADBEEF},
      {"rotation off clears it", 2, 0, 1, 0, 0},
      {"an angle that is no quarter-turn count starts unrotated", 0xFFFFFFFF, -1, 0, 0, 0xDEADBEEF},
  };
  for (const Case& c : cases) {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    SingleChip();
    Start();
    Adapter* a = port->find_adapter(0);
    // The values as an installation leaves them, read by the next find.
    for (const char16_t* name : {u"BootInLandscape", u"DisableRotation"}) port->registry_delete(a, name);
    port->registry_set_dword(a, u"RotationAngle", c.angle);
    if (c.landscape >= 0) port->registry_set_dword(a, u"BootInLandscape", static_cast<ULONG>(c.landscape));
    if (c.disable) port->registry_set_dword(a, u"DisableRotation", 1);
    // The next boot of the same machine.
    booted->renew_port(options);
    port = booted->port.get();
    vMPResetDriverState();
    ASSERT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    a = Find(0);
    ASSERT_EQ(a->find_status(), NO_ERROR) << c.what;
    ASSERT_TRUE(port->initialize(a)) << c.what;
    EXPECT_EQ(Ext(a)->ulRotationAngle, c.angle_after) << c.what;
    EXPECT_EQ(Dword(*port, a, u"BootInLandscape"), c.landscape_after) << c.what;
    EXPECT_EQ(Ext(a)->ulPowerState, 1u);
    Reset();
  }
}

}  // namespace

namespace {

TEST_F(Startup, AdapterWithoutVgaTurnsOnItsDecoding) {
  struct Case {
    const char* chip;  // zel-p2 reads its ROM from the frame buffer
    USHORT command;
    USHORT after;
  } cases[] = {
      {"zel-s1", 0x4, 0x6},  // memory decoding only
      {"zel-p2", 0x4, 0x7},  // I/O and memory decoding
      {"zel-s1", 0x5, 0x7},  // I/O decoding already on stays on
  };
  for (const Case& c : cases) {
    Reset();
    rig.boards.push_back(mp_test::Board(c.chip, 1, 0, false));
    Boot();
    View().write_config(kF0.first, kF0.second, &c.command, 4, 2);
    Start();
    Adapter* a = Find(0);
    EXPECT_EQ(a->find_status(), NO_ERROR) << c.chip << " " << c.command;
    EXPECT_EQ(Ext(a)->ulOwnsVga, 0u);
    USHORT command = 0;
    View().read_config(kF0.first, kF0.second, &command, 4, 2);
    EXPECT_EQ(command, c.after) << c.chip << " " << c.command;
  }
}

}  // namespace

namespace {

TEST_F(Startup, BusInformationChipsetFixesAndHalvedMemory) {
  SingleChip();
  rig.host.device = 0x2500;  // a host whose first revision the chipset fixes refuse
  rig.host.revision = 1;
  rig.boards[0].halved_memory = true;
  Start();
  Adapter* a = Find(0);
  ASSERT_EQ(a->find_status(), NO_ERROR);
  PHW_DEVICE_EXTENSION e = Ext(a);
  // What the library found on the rig's bus: the host bridge and its AGP capability.
  EXPECT_EQ(e->usHostBridgeVendorId, rig.host.vendor);
  EXPECT_EQ(e->usHostBridgeDeviceId, rig.host.device);
  EXPECT_EQ(e->ucAgpMajor, rig.host.agp.version);
  EXPECT_EQ(e->aulFindOptionsA[MP_OPT_AGP_LEVEL], ulCAILGetParameter(e->pCailContext, CAIL_PARAM_AGP_LEVEL));
  // The bus values of the library's bus information: host-bridge slot, bridge slot and bridge ids.
  EXPECT_EQ(e->usBusValue4, 0u);  // the host bridge at 0:0.0
  EXPECT_EQ(e->usBusValue8, 1u);  // the bridge at 0:1.0
  EXPECT_EQ(e->ausBusValue16[0], rig.host.bridge_vendor);
  EXPECT_EQ(e->ausBusValue16[1], rig.host.bridge_device);
  EXPECT_EQ(e->FeatureFlags.ulDisable0 & MPF0_DISABLE_DMA, MPF0_DISABLE_DMA);  // the chipset fixes failed
  const ULONG aperture = Preset("zel-s1").fb_aperture_mb << 20;
  EXPECT_EQ(e->aulLength[MP_LENGTH_FRAME_BUFFER], aperture / 2);  // halved by the chip hook
  EXPECT_EQ(e->ulMappedFrameBufferLength, aperture / 2);
  // The chip's memory size is not read yet: the library is told the frame-buffer range's length, as
  // for an adapter that does not own VGA.
  EXPECT_EQ(ulCAILGetParameter(e->pCailContext, CAIL_PARAM_MEMORY_SIZE), aperture / 2);
  EXPECT_EQ(ulCAILGetParameter(e->pCailContext, CAIL_PARAM_MEMORY_LIMIT), aperture / 2);

  // The same chip on the default host: the fixes go through.
  Reset();
  SingleChip();
  Start();
  a = Find(0);
  ASSERT_EQ(a->find_status(), NO_ERROR);
  EXPECT_EQ(Ext(a)->FeatureFlags.ulDisable0 & MPF0_DISABLE_DMA, 0u);
}

}  // namespace

namespace {

TEST_F(Startup, RomLengthStaysInsideTheImageRead) {
  struct Case {
    UCHAR sizeByte;
    ULONG length;
  } cases[] = {{4, 2048}, {0x80, 0x10000}, {0x81, 0x10000}, {0xFF, 0x10000}};
  for (const Case& c : cases) {
    mp_test::ResetDoubles();
    vMPResetDriverState();
    SingleChip(false);
    Boot();
    View().roms[kF0] = RomWithSize(Chip(), c.sizeByte);
    Start();
    Adapter* a = Find(0);
    ASSERT_EQ(a->find_status(), NO_ERROR) << int(c.sizeByte);
    PHW_DEVICE_EXTENSION e = Ext(a);
    EXPECT_EQ(e->aulLength[MP_LENGTH_ROM], c.length) << int(c.sizeByte);
    UCHAR byte = 0;
    EXPECT_EQ(ulMPCopyRom(e, &byte, c.length - 1, 1), MP_OK);
    EXPECT_EQ(ulMPCopyRom(e, &byte, c.length, 1), MP_BAD_PARAMETER);
    Reset();
  }
}

}  // namespace

namespace {

TEST_F(Startup, FirstFunctionFailingAfterTheCopyLeavesTheSecondNothingFreed) {
  DualChip(false);
  view_setup = [](mp_test::RigView& v) { v.roms[kF0] = RomWithoutFittingMemory("zel-d2"); };  // the post fails
  Start();
  Adapter* f0 = Find(0);
  Adapter* f1 = Find(1);
  ASSERT_TRUE(port->initialize(f1));  // the copy is made here, before the first function starts
  PHW_DEVICE_EXTENSION e0 = Ext(f0), e1 = Ext(f1);
  ASSERT_NE(e1->pShared, nullptr);
  EXPECT_FALSE(port->initialize(f0));
  EXPECT_EQ(K().pool().blocks(ulMPPoolTag(e0)), 0u) << K().pool().report();
  EXPECT_EQ(e1->pShared, nullptr);
  EXPECT_EQ(e1->pDalInstance, nullptr);
  EXPECT_EQ(e1->pvFrameBuffer, nullptr);
  EXPECT_EQ(e1->pvRegisters, nullptr);
  EXPECT_EQ(e1->pPartner, nullptr);
  EXPECT_EQ(e0->pPartner, nullptr);

  // The second head has no chip left: its handshake fails rather than hand out a null record, and
  // it asks the layer nothing.
  MP_DEVICE_INFO info{};
  info.ulVersion = MP_DEVICE_INFO_VERSION;
  ULONG n = 0;
  EXPECT_EQ(port->device_io_control(f1, IOCTL_MP_GET_DEVICE_INFO, &info, sizeof info, &info, sizeof info, &n),
            MP_REFUSED);
  EXPECT_EQ(n, 0u);
  DAL_REQUEST r{sizeof r, DALREQ_ADAPTER_GET_INFO, 0, 1};
  DAL_ADAPTER_INFO_REPLY reply{};
  const unsigned asked = D().dal_requests;
  EXPECT_EQ(port->device_io_control(f1, IOCTL_MP_DAL_REQUEST, &r, sizeof r, &reply, sizeof reply, &n), MP_REFUSED);
  EXPECT_EQ(D().dal_requests, asked);
}

}  // namespace

namespace {

// The ROM-table services the controller object calls, on a command-table chip after its find: the
// revision is the library's format revision; a table the ROM lacks fails, never with 256.
TEST_F(Startup, RomTableServicesAnswerFromTheChipsCommandTables) {
  rig.boards.push_back(mp_test::Board("zel-v6", 1, 0, true));
  Start();
  Adapter* a = Find(0);
  ASSERT_EQ(a->find_status(), NO_ERROR);
  PHW_DEVICE_EXTENSION e = Ext(a);
  const PVOID handle = MPHandleOf(e);
  CAIL_ROM_TABLE_REQUEST library{CAIL_ROM_TABLE_REQUEST_SIZE, 36, nullptr, 0, 0};
  ASSERT_EQ(ulCAILGetRomTableRevision(e->pCailContext, &library), CAIL_OK);
  USHORT revision = 0;
  ASSERT_TRUE(bMPGetRomTableRevision(handle, 36, &revision));
  EXPECT_EQ(revision, library.ulRevision & 0xFFFF);
  EXPECT_FALSE(bMPGetRomTableRevision(handle, 21, &revision));
  UCHAR area[MP_ROM_TABLE_PARAMETER_BYTES] = {};
  EXPECT_EQ(ulMPExecuteRomTable(handle, area, 21), 1u) << "an absent top table";
  EXPECT_EQ(ulMPWaitForEngineIdle(handle), ulCAILWaitForEngineIdle(e->pCailContext));
}

// The revision answered is the table's format revision, whatever its content revision; a format the
// library does not know is refused.
TEST_F(Startup, RomTableRevisionIsTheFormatRevision) {
  struct Case {
    UCHAR format, content;
    bool known;
  };
  for (const Case c : {Case{2, 5, true}, Case{1, 1, true}, Case{0, 9, true}, Case{3, 1, false}}) {
    SCOPED_TRACE(testing::Message() << "format " << int(c.format) << ", content " << int(c.content));
    Reset();
    rig.boards.push_back(mp_test::Board("zel-v6", 1, 0, true));
    view_setup = [c](mp_test::RigView& v) {
      const sim::hw::ChipPreset& preset = *sim::hw::FindPreset("zel-v6");
      sim::hw::RomRecipe recipe;
      recipe.kind = sim::hw::RomKind::CommandTable;
      recipe.memory_mb = preset.default_memory_mb;
      std::vector<std::uint8_t> table = sim::hw::AssembleCommandTable("end\n");
      table[2] = c.format, table[3] = c.content;
      recipe.command_tables[36] = table;
      v.roms[kF0] = sim::hw::BuildRom(preset, recipe);
    };
    Start();
    Adapter* a = Find(0);
    ASSERT_EQ(a->find_status(), NO_ERROR);
    USHORT revision = 0xBEEF;
    EXPECT_EQ(bMPGetRomTableRevision(MPHandleOf(Ext(a)), 36, &revision), c.known ? TRUE : FALSE);
    EXPECT_EQ(revision, c.known ? c.format : 0xBEEF);
  }
}

}  // namespace

namespace {

ULONG Request(PHW_DEVICE_EXTENSION e, ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength,
              ULONG_PTR* information = nullptr) {
  STATUS_BLOCK status{};
  VIDEO_REQUEST_PACKET vrp{code, &status, const_cast<void*>(in), inLength, out, outLength};
  MPStartIO(e, &vrp);
  if (information) *information = status.Information;
  return static_cast<ULONG>(status.Status);
}

}  // namespace

// A multimedia library whose buffers cannot be had is dropped: the buffer that came is given back, the library
// is not started and the kept feature flags say DisableMMLIB, as the display drivers' feature request shows; on
// a pooled-GART board the pools plan no multimedia window for it. The interrupt layer still runs for the
// miniport's own clients.
TEST_F(Startup, MultimediaBuffersThatCannotBeHadLeaveTheLibraryOut) {
  struct Case {
    const char* what;
    const char* chip;
    ULONG cap2;  // capability dword 2 the board sets
  } cases[] = {{"single-controller board", "zel-s1", 0}, {"pooled-GART board", "zel-p2", 0x4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    rig.boards.push_back(mp_test::Board(c.chip, 1, 0, true));
    rig.boards.back().set_caps[2] = c.cap2;
    D().mm_buffer_b = 0xFFFFF000;  // more than any common buffer
    Start();
    Adapter* a = Find(0);
    ASSERT_EQ(a->find_status(), NO_ERROR);
    PHW_DEVICE_EXTENSION e = Ext(a);
    EXPECT_EQ(e->apvMmBuffers[0], nullptr);  // the one that came is given back too
    EXPECT_EQ(e->apvMmBuffers[1], nullptr);
    ASSERT_TRUE(port->initialize(a));
    EXPECT_EQ(D().mm_initializations, 0u);
    EXPECT_EQ(e->ulStatusFlags & MP_STATUS_MM_PRESENT, 0u);
    const ULONG options[2] = {0x4, 0};
    MP_FEATURE_FLAGS flags{};
    ASSERT_EQ(Request(e, IOCTL_MP_GET_FEATURE_FLAGS, options, sizeof options, &flags, sizeof flags), MP_OK);
    EXPECT_TRUE(flags.ulDisable3 & MPF3_DISABLE_MMLIB) << "the dropped library is marked";
    if (c.cap2) {
      ASSERT_TRUE(e->ulStatusFlags & MP_STATUS_POOLED_GART);
      EXPECT_EQ(e->pShared->Pools[3].ulSize, 0u) << "no multimedia window";
      EXPECT_NE(e->pShared->Pools[0].ulSize, 0u);
    }
    // The interrupt layer still runs for the miniport's own clients, on the fields it filled itself.
    EXPECT_EQ(D().mm_interrupt_inits, 1u);
    auto* mm = static_cast<MM_CONTEXT*>(e->pMmContext);
    EXPECT_EQ(mm->attached, 1u);
    EXPECT_EQ(mm->extension, e);
    EXPECT_EQ(mm->registers, e->pvRegisters);
    EXPECT_EQ(mm->osVersion, g_MPDriver.ulOsVersion);
  }
}

// A chipset that needs the keep-alive (capability dword 4 bit 6): when the bridge scan finds an AGP-bridge
// capability on a bus-0 device, the keep-alive toggles bit 9 of that capability's command dword (set at
// start-up, the host bridge's AGP command losing bits 10-12) and the timer runs; without one it falls back to
// the host bridge's AGP command with bits 10-12, sets register 680's bits 0x12000 and disables the timer.
TEST_F(Startup, KeepAliveDeviceComesFromTheBusInformation) {
  constexpr ULONG kBridgeSlot = 1, kCap = 0x80, kHostCommand = 0xA0 + 8;
  struct Case {
    const char* what;
    bool bridgeCap;
  } cases[] = {{"an AGP-bridge capability on the PCI-to-PCI bridge", true}, {"none: the host bridge", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    SingleChip();
    rig.boards.back().set_caps[4] = 0x40;
    Boot();
    if (c.bridgeCap) {  // the bridge's capability list: the AGP-bridge capability (id 14) alone
      sim::hw::PciBridge& bridge = *booted->machine->pc().agp_bridge();
      bridge.poke8(0x34, kCap);
      bridge.poke8(kCap, 14);
      bridge.poke8(kCap + 1, 0);
    }
    Start();
    Adapter* a = Find(0);
    ASSERT_NE(a, nullptr);
    ASSERT_TRUE(port->initialize(a));
    PHW_DEVICE_EXTENSION e = Ext(a);
    sim::hw::Pc& pc = booted->machine->pc();
    const bool timerOff = e->FeatureFlags.ulDisable1 & MPF1_DISABLE_TIMER_INTERRUPT;
    if (c.bridgeCap) {
      EXPECT_EQ(e->ulKeepAliveSlot, kBridgeSlot);
      EXPECT_EQ(e->ulKeepAliveOffset, kCap + 8);
      EXPECT_EQ(e->ulKeepAliveMask, 0x200u);
      EXPECT_TRUE(pc.agp_bridge()->peek32(kCap + 8) & 0x200) << "set in the bridge's capability";
      EXPECT_EQ(pc.host().peek32(kHostCommand) & 0x1C00, 0u);
      EXPECT_FALSE(timerOff) << "the timer runs the keep-alive";
    } else {
      EXPECT_EQ(e->ulKeepAliveSlot, e->ulHostBridgeSlot);
      EXPECT_EQ(e->ulKeepAliveOffset, kHostCommand);
      EXPECT_EQ(e->ulKeepAliveMask, 0x1C00u);
      EXPECT_EQ(pc.host().peek32(kHostCommand) & 0x1C00, 0x1C00u);
      EXPECT_EQ(Chip().read_register(680) & 0x12000, 0x12000u);
      EXPECT_TRUE(timerOff);
    }
  }
}

// Video blocks go into the on-chip GART table at its highest-used mark, each entry the physical page
// of the block; a chip address whose pages are in use is refused; freeing the topmost block lowers the
// mark, and a block the miniport did not make is refused without freeing anything.
TEST_F(Startup, VideoBlocksFillTheGartTableFromItsMark) {
  SingleChip();
  Start();
  Adapter* a = Find(0);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  MP_PCIGART_BLOCK& g = e->pShared->PciGart;
  ASSERT_NE(g.pvTable, nullptr);
  ASSERT_NE(e->ullPciGartChipBase, 0u);
  EXPECT_EQ(g.ulPagesPastTail, g.ulPages - 4097);
  const ULONG base = static_cast<ULONG>(e->ullPciGartChipBase);

  MP_VIDEO_MEMORY_REQUEST r{MP_VIDEO_MEMORY_PCI_GART, 3 * 4096, 0, 0};
  MP_MEMORY_BLOCK first{}, second{}, clash{};
  ULONG_PTR info = 0;
  ASSERT_EQ(Request(e, IOCTL_MP_ALLOC_VIDEO_MEMORY, &r, sizeof r, &first, sizeof first, &info), MP_OK);
  EXPECT_EQ(info, MP_MEMORY_BLOCK_SIZE);
  EXPECT_EQ(first.ulChipAddress, base);
  EXPECT_EQ(first.ulKind, MP_MEMORY_KIND_PCI_GART);
  EXPECT_EQ(first.ulForm, 2u);
  EXPECT_EQ(g.ulHighestUsed, 3u);
  r.ulLength = 4096;
  ASSERT_EQ(Request(e, IOCTL_MP_ALLOC_VIDEO_MEMORY, &r, sizeof r, &second, sizeof second), MP_OK);
  EXPECT_EQ(second.ulChipAddress, base + 3 * 4096);
  EXPECT_EQ(g.ulHighestUsed, 4u);
  // Each 32-bit entry is the page's physical address, low 12 bits clear.
  const auto* entries = static_cast<const ULONG*>(g.pvTable);
  for (ULONG i = 0; i < 3; ++i)
    EXPECT_EQ(entries[i], static_cast<ULONG>(ullMPGetPhysicalAddress(
                              e, static_cast<UCHAR*>(first.pvKernelAddress) + i * 4096))) << i;
  // Partly in use: refused, the table unchanged.
  r = {MP_VIDEO_MEMORY_PCI_GART, 2 * 4096, base + 2 * 4096, 0};
  EXPECT_EQ(Request(e, IOCTL_MP_ALLOC_VIDEO_MEMORY, &r, sizeof r, &clash, sizeof clash), MP_BAD_PARAMETER);
  EXPECT_EQ(entries[4], 0u);

  MP_MEMORY_BLOCK forged = second;
  forged.pvKernelAddress = first.pvKernelAddress;
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_VIDEO_MEMORY, &forged, sizeof forged, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_NE(entries[3], 0u);
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_VIDEO_MEMORY, &second, sizeof second, nullptr, 0), MP_OK);
  EXPECT_EQ(g.ulHighestUsed, 3u);
  EXPECT_EQ(entries[3], 0u);
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_VIDEO_MEMORY, &first, sizeof first, nullptr, 0), MP_OK);
  EXPECT_EQ(g.ulHighestUsed, 0u);

  // A length that ends inside a page takes that page too: the chip reaches the block's last bytes through
  // its entry, and the next block goes behind it. A block shorter than a page has its page.
  auto entryOf = [&](const MP_MEMORY_BLOCK& b, ULONG page) {
    return static_cast<ULONG>(ullMPGetPhysicalAddress(e, static_cast<UCHAR*>(b.pvKernelAddress) + page * 4096));
  };
  r = {MP_VIDEO_MEMORY_PCI_GART, 6000, 0, 0};
  ASSERT_EQ(Request(e, IOCTL_MP_ALLOC_VIDEO_MEMORY, &r, sizeof r, &first, sizeof first), MP_OK);
  EXPECT_EQ(first.ulLength, 6000u);
  EXPECT_EQ(g.ulHighestUsed, 2u);
  EXPECT_EQ(entries[0], entryOf(first, 0));
  EXPECT_EQ(entries[1], entryOf(first, 1));
  r = {MP_VIDEO_MEMORY_PCI_GART, 100, 0, 0};
  ASSERT_EQ(Request(e, IOCTL_MP_ALLOC_VIDEO_MEMORY, &r, sizeof r, &second, sizeof second), MP_OK);
  EXPECT_EQ(second.ulChipAddress, base + 2 * 4096);
  EXPECT_EQ(entries[2], entryOf(second, 0));
  EXPECT_EQ(g.ulHighestUsed, 3u);
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_VIDEO_MEMORY, &second, sizeof second, nullptr, 0), MP_OK);
  EXPECT_EQ(entries[2], 0u);
  EXPECT_EQ(g.ulHighestUsed, 2u);
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_VIDEO_MEMORY, &first, sizeof first, nullptr, 0), MP_OK);
  EXPECT_EQ(entries[0] | entries[1], 0u);
  EXPECT_EQ(g.ulHighestUsed, 0u);

  // The host path names the table and the range.
  EXPECT_EQ(ulMPReadRegister(e, 118), static_cast<ULONG>(g.ullTablePhysical));
  EXPECT_EQ(ulMPReadRegister(e, 119), base);
  EXPECT_EQ(ulMPReadRegister(e, 120), base + g.ulApertureSize - 1);
  EXPECT_EQ(ulMPReadRegister(e, 116) & 1, 1u);
}

// A free names the block whole, as the request gave it: blocks made of a real block's pages (each page
// entered where it says) are refused with the block kept, and so is a block the miniport made for itself.
TEST_F(Startup, VideoBlockFreeTakesOnlyTheBlockAsGiven) {
  SingleChip();
  Start();
  Adapter* a = Find(0);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  const MP_PCIGART_BLOCK& g = e->pShared->PciGart;
  ASSERT_NE(g.pvTable, nullptr);
  const auto* entries = static_cast<const ULONG*>(g.pvTable);
  MP_VIDEO_MEMORY_REQUEST r{MP_VIDEO_MEMORY_PCI_GART, 3 * 4096, 0, 0};
  MP_MEMORY_BLOCK block{};
  ASSERT_EQ(Request(e, IOCTL_MP_ALLOC_VIDEO_MEMORY, &r, sizeof r, &block, sizeof block), MP_OK);
  const ULONG first = static_cast<ULONG>((block.ulChipAddress - e->ullPciGartChipBase) / 4096);
  const std::vector<ULONG> kept(entries + first, entries + first + 3);

  struct Case {
    const char* what;
    ULONG page, length;
  } forged[] = {
      {"its inner pages", 1, 2 * 4096},
      {"its last page", 2, 4096},
      {"its first page alone", 0, 4096},
      {"its first two pages", 0, 2 * 4096 - 100},
  };
  for (const Case& c : forged) {
    SCOPED_TRACE(c.what);
    MP_MEMORY_BLOCK f = block;
    f.ulChipAddress += c.page * 4096;
    f.ulBusAddressLow = f.ulChipAddress;
    f.pvKernelAddress = static_cast<UCHAR*>(block.pvKernelAddress) + c.page * 4096;
    f.ulLength = c.length;
    EXPECT_EQ(Request(e, IOCTL_MP_FREE_VIDEO_MEMORY, &f, sizeof f, nullptr, 0), MP_BAD_PARAMETER);
    EXPECT_EQ(std::vector<ULONG>(entries + first, entries + first + 3), kept);
  }
  std::memset(block.pvKernelAddress, 0x5A, 3 * 4096);  // still the caller's

  // The miniport's own block in the table (as the power-down saves regions into) is not the caller's.
  MP_MEMORY_BLOCK own{};
  ASSERT_TRUE(bMPAllocVideoBlock(e, &own, 4096, 0));
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_VIDEO_MEMORY, &own, sizeof own, nullptr, 0), MP_BAD_PARAMETER);
  const ULONG ownIndex = static_cast<ULONG>((own.ulChipAddress - e->ullPciGartChipBase) / 4096);
  EXPECT_NE(entries[ownIndex], 0u);
  bMPFreeVideoBlock(e, &own);

  EXPECT_EQ(Request(e, IOCTL_MP_FREE_VIDEO_MEMORY, &block, sizeof block, nullptr, 0), MP_OK);
  EXPECT_EQ(entries[first] | entries[first + 1] | entries[first + 2], 0u);
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_VIDEO_MEMORY, &block, sizeof block, nullptr, 0), MP_BAD_PARAMETER)
      << "freed already";
}

// The memory manager's pool blocks go back only through the free request of the request that gave them:
// an address no request gave, an address inside a block, a block of the other request or one freed
// already is refused and the block stays the caller's; a null address is ignored.
TEST_F(Startup, PoolBlocksGoBackOnlyAsTheyWereGiven) {
  SingleChip();
  Start();
  Adapter* a = Find(0);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  const ULONG size = 256;
  MP_MEMORY_ADDRESS memory{};
  MP_MEMORY_BLOCK nonpaged{};
  ASSERT_EQ(Request(e, IOCTL_MP_ALLOC_MEMORY, &size, sizeof size, &memory, sizeof memory), MP_OK);
  ASSERT_EQ(Request(e, IOCTL_MP_ALLOC_NONPAGED_BLOCK, &size, sizeof size, &nonpaged, sizeof nonpaged), MP_OK);
  ASSERT_NE(memory.pvAddress, nullptr);
  ASSERT_NE(nonpaged.pvKernelAddress, nullptr);
  UCHAR elsewhere[64] = {};
  struct Case {
    const char* what;
    ULONG code;
    PVOID address;
  } refused[] = {
      {"an address no request gave", IOCTL_MP_FREE_MEMORY, elsewhere},
      {"inside a block", IOCTL_MP_FREE_MEMORY, static_cast<UCHAR*>(memory.pvAddress) + 16},
      {"a nonpaged block", IOCTL_MP_FREE_MEMORY, nonpaged.pvKernelAddress},
      {"an address no request gave", IOCTL_MP_FREE_NONPAGED_BLOCK, elsewhere},
      {"inside a nonpaged block", IOCTL_MP_FREE_NONPAGED_BLOCK, static_cast<UCHAR*>(nonpaged.pvKernelAddress) + 16},
      {"a block of the memory request", IOCTL_MP_FREE_NONPAGED_BLOCK, memory.pvAddress},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    const MP_MEMORY_ADDRESS in{c.address};
    EXPECT_EQ(Request(e, c.code, &in, sizeof in, nullptr, 0), MP_BAD_PARAMETER);
  }
  std::memset(memory.pvAddress, 1, size);  // both still the caller's
  std::memset(nonpaged.pvKernelAddress, 2, size);
  const MP_MEMORY_ADDRESS none{nullptr}, m{memory.pvAddress}, n{nonpaged.pvKernelAddress};
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_MEMORY, &none, sizeof none, nullptr, 0), MP_OK);
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_NONPAGED_BLOCK, &none, sizeof none, nullptr, 0), MP_OK);
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_MEMORY, &m, sizeof m, nullptr, 0), MP_OK);
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_NONPAGED_BLOCK, &n, sizeof n, nullptr, 0), MP_OK);
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_MEMORY, &m, sizeof m, nullptr, 0), MP_BAD_PARAMETER) << "freed already";
  EXPECT_EQ(Request(e, IOCTL_MP_FREE_NONPAGED_BLOCK, &n, sizeof n, nullptr, 0), MP_BAD_PARAMETER) << "freed already";
}

// Table entries by width: a 32-bit table keeps the page's address bits 12-31 and refuses a page above
// 4 GB with its entry left as it was; a 64-bit table keeps both dwords; an index past the table is
// refused; a range is free only when every entry in it is empty and it ends before the tail.
TEST(PciGartEntries, WidthDecidesWhatAnEntryHolds) {
  auto ext = std::make_unique<HW_DEVICE_EXTENSION>();
  auto shared = std::make_unique<MP_SHARED_ADAPTER>();
  ext->pShared = shared.get();
  std::vector<ULONGLONG> table(16, 0);
  MP_PCIGART_BLOCK& g = shared->PciGart;
  g.pvTable = table.data();
  g.ulPages = 16;
  g.ulPagesPastTail = 12;
  struct Case {
    const char* what;
    bool wide;
    ULONG index;
    ULONGLONG physical;
    BOOL written;
    ULONGLONG stored;  // what the entry reads back
  } cases[] = {
      {"32-bit: bits 12-31", false, 0, 0x12345678, TRUE, 0x12345000},
      {"32-bit: the last 4 GB page", false, 1, 0xFFFFF000, TRUE, 0xFFFFF000},
      {"32-bit: a page above 4 GB", false, 2, 0x100000000ull, FALSE, 0},
      {"32-bit: past the table", false, 16, 0x1000, FALSE, 0},
      {"64-bit: both dwords", true, 3, 0x123456000ull, TRUE, 0x123456000ull},
      {"64-bit: past the table", true, 16, 0x1000, FALSE, 0},
  };
  for (const Case& c : cases) {
    std::fill(table.begin(), table.end(), 0);
    ext->aulCaps[5] = c.wide ? MP_CAP5_64BIT_PCIGART : 0;
    EXPECT_EQ(bMPWritePciGartEntry(ext.get(), c.index, c.physical), c.written) << c.what;
    EXPECT_EQ(ullMPReadPciGartEntry(ext.get(), c.index), c.stored) << c.what;
    if (!c.wide && c.index < 8) {
      const auto* words = reinterpret_cast<const ULONG*>(table.data());
      EXPECT_EQ(words[c.index + 1], 0u) << c.what << ": the next entry is untouched";
    }
  }
  std::fill(table.begin(), table.end(), 0);
  ext->aulCaps[5] = 0;
  ASSERT_TRUE(bMPWritePciGartEntry(ext.get(), 5, 0x5000));
  EXPECT_TRUE(bMPCheckPciGartEntries(ext.get(), 2 * 4096, 3));
  EXPECT_FALSE(bMPCheckPciGartEntries(ext.get(), 3 * 4096, 3)) << "entry 5 is in use";
  EXPECT_TRUE(bMPCheckPciGartEntries(ext.get(), 6 * 4096, 6)) << "up to the tail";
  EXPECT_FALSE(bMPCheckPciGartEntries(ext.get(), 7 * 4096, 6)) << "into the tail";
  EXPECT_FALSE(bMPCheckPciGartEntries(ext.get(), 4096, 0xFFFFFFFF)) << "an index that would wrap";
}

// The bus flag word: the input bits from the status flags and the AGP level, the paired bits, the pooled
// GART's pools and the capability rules, against hand-computed words.
TEST(BusFlags, WordFromStatusCapabilitiesAndPools) {
  auto ext = std::make_unique<HW_DEVICE_EXTENSION>();
  auto shared = std::make_unique<MP_SHARED_ADAPTER>();
  ext->pShared = shared.get();
  struct Case {
    const char* what;
    ULONG status, caps0, caps2;
    UCHAR major;
    ULONG pool0, pool1;
    ULONG word;
  } cases[] = {
      {"AGP in use and AGP write", MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE, 0, 0, 2, 0, 0, 0x183},
      {"fast write on AGP 3", MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE | MP_STATUS_FAST_WRITE, 0, 0, 3, 0, 0, 0x1A7},
      {"no AGP clears bits 3 and 4", MP_STATUS_BUS_CAPS_1 | MP_STATUS_BUS_CAPS_4, MP_CAP0_NO_AGP, 0, 0, 0, 0, 0x40},
      {"capability dword 2: 0x400 then 0x20000000", MP_STATUS_BUS_CAPS_1, 0, 0x20000400, 0, 0, 0, 0x1A08},
      {"0x20000000 alone adds nothing", MP_STATUS_BUS_CAPS_4, 0, 0x20000000, 0, 0, 0, 0x410},
      {"pools count with status flag 0x2", MP_STATUS_POOLED_GART, 0, 0, 0, 4096, 4096, 0x780},
      {"pools without status flag 0x2", 0, 0, 0, 0, 4096, 4096, 0},
  };
  for (const Case& c : cases) {
    ext->ulStatusFlags = c.status;
    ext->aulCaps[0] = c.caps0;
    ext->aulCaps[2] = c.caps2;
    ext->ucAgpMajor = c.major;
    shared->Pools[0].ulSize = c.pool0;
    shared->Pools[1].ulSize = c.pool1;
    EXPECT_EQ(ulMPComputeBusFlags(ext.get()), c.word) << c.what;
  }
}

// The pending request: requested bits not yet tested; while one is pending the reduced acceleration set
// is forced through the feature flags.
TEST(BusFlags, PendingRequestForcesTheReducedSet) {
  struct Case {
    ULONG requested, tested, pending;
  } cases[] = {{0x7F, 0x13, 0x6C}, {0x3, 0x3, 0}, {0x80000000, 0, 0}, {0xFF, 0, 0x7F}};
  for (const Case& c : cases) {
    auto ext = std::make_unique<HW_DEVICE_EXTENSION>();
    ext->ulRequestedBusCaps = c.requested;
    ext->ulTestedBusCaps = c.tested;
    vMPComputePendingBusCaps(ext.get());
    EXPECT_EQ(ext->ulPendingBusCaps, c.pending) << std::hex << c.requested;
    EXPECT_EQ(ext->FeatureFlags.ulDisable0, c.pending ? 0x5003A000u : 0u) << std::hex << c.requested;
    EXPECT_EQ(ext->FeatureFlags.ulDisable3, c.pending ? 0x4001000u : 0u) << std::hex << c.requested;
  }
}

// Exact lengths: a layout of the wrong length answers 0 with no bytes; more regions than the library
// has is refused with nothing written; AGP requests without an owner are refused.
TEST_F(Startup, MemoryRequestsCheckTheirLengths) {
  SingleChip();
  Start();
  Adapter* a = Find(0);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  std::vector<UCHAR> out(MP_MEMORY_LAYOUT_SIZE, 0xCC);
  ULONG_PTR info = 7;
  EXPECT_EQ(Request(e, IOCTL_MP_QUERY_MEMORY_LAYOUT, nullptr, 0, out.data(), MP_MEMORY_LAYOUT_SIZE - 1, &info), MP_OK);
  EXPECT_EQ(info, 0u);
  EXPECT_EQ(out[0], 0xCC);
  ASSERT_EQ(Request(e, IOCTL_MP_QUERY_MEMORY_LAYOUT, nullptr, 0, out.data(), MP_MEMORY_LAYOUT_SIZE, &info), MP_OK);
  MP_MEMORY_LAYOUT l;
  std::memcpy(&l, out.data(), sizeof l);
  EXPECT_EQ(l.ulSize, MP_MEMORY_LAYOUT_SIZE);
  EXPECT_EQ(l.ulMemorySize, e->ulMemorySize);
  EXPECT_EQ(l.aBlocks[MP_MEMORY_KIND_PCI_GART].ulChipAddress, static_cast<ULONG>(e->ullPciGartChipBase));
  EXPECT_EQ(l.ulPciGartApertureSize, e->pShared->PciGart.ulApertureSize);

  const ULONG tooMany = l.ulReservedRegionCount + 1;
  std::vector<MP_RESERVED_REGION> regions(tooMany, MP_RESERVED_REGION{0xAB, 0xAB});
  EXPECT_EQ(Request(e, IOCTL_MP_QUERY_RESERVED_REGIONS, &tooMany, sizeof tooMany, regions.data(),
                    tooMany * sizeof(MP_RESERVED_REGION)),
            MP_BAD_PARAMETER);
  EXPECT_EQ(regions[0].ulOffset, 0xABu);
  const ULONG huge = 0x20000001;  // x 8 wraps in 32 bits
  EXPECT_EQ(Request(e, IOCTL_MP_QUERY_RESERVED_REGIONS, &huge, sizeof huge, regions.data(), 8), MP_BAD_PARAMETER);

  const MP_AGP_RANGE range{0, 4096};
  EXPECT_EQ(Request(e, IOCTL_MP_AGP_COMMIT, &range, sizeof range, nullptr, 0), MP_REFUSED);
  EXPECT_EQ(Request(e, IOCTL_MP_AGP_FREE, &range, sizeof range, nullptr, 0), MP_REFUSED);
}

// Locking a buffer for the chip. Without the host bridge's window, flags bit 0 hands the locked pages out
// one physically contiguous run per call (234 while more follow, the page index advancing), the last
// run ending where the buffer ends; flags bit 1 enters them behind the table's allocatable range. A
// range that does not fit there, the pooled form alone, other flags and lists the driver did not lock
// are refused with the table unchanged; no list and no buffer is 122.
TEST_F(Startup, GartLockHandsOutRunsAndEntersPagesBehindTheTable) {
  SingleChip();
  Start();
  Adapter* a = Find(0);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  MP_PCIGART_BLOCK& g = e->pShared->PciGart;
  ASSERT_NE(g.pvTable, nullptr);
  ASSERT_EQ(g.ulTailPresent, 1u);
  auto lock = [&](const MP_LOCK_GART_REQUEST& in, MP_LOCK_GART_REPLY* out) {
    *out = MP_LOCK_GART_REPLY{};
    return Request(e, IOCTL_MP_LOCK_GART_MEMORY, &in, sizeof in, out, sizeof *out);
  };
  auto unlock = [&](PVOID mdl) {
    MP_UNLOCK_GART_REQUEST u{mdl, 0};
    return Request(e, IOCTL_MP_UNLOCK_GART_MEMORY, &u, sizeof u, nullptr, 0);
  };

  // Three pages of pool, none physically next to the one before.
  UCHAR* pool = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 4 * 4096, 0x74736574u));
  ASSERT_NE(pool, nullptr);
  UCHAR* page0 = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(pool) + 4095) & ~ULONG_PTR(4095));
  ULONGLONG phys[3];
  for (int i = 0; i < 3; ++i) phys[i] = static_cast<ULONGLONG>(MmGetPhysicalAddress(page0 + i * 4096).QuadPart);
  ASSERT_NE(phys[1], phys[0] + 4096);
  ASSERT_NE(phys[2], phys[1] + 4096);
  const ULONG length = 3 * 4096 - 0x100 - 0x80;  // from 0x100 into the first page to 0x80 before the end

  MP_LOCK_GART_REQUEST in{page0 + 0x100, nullptr, 0, length, 1, 0, 0};
  MP_LOCK_GART_REPLY out;
  struct Run {
    ULONG status;
    ULONGLONG address;
    ULONG length, next, form;
  } runs[] = {
      {234, phys[0] + 0x100, 4096 - 0x100, 1, 0},
      {234, phys[1], 4096, 2, 0},
      {0, phys[2], 4096 - 0x80, 3, 1},
  };
  PVOID mdl = nullptr;
  for (const Run& r : runs) {
    SCOPED_TRACE(r.next);
    EXPECT_EQ(lock(in, &out), r.status);
    EXPECT_EQ(out.ulStatus, r.status);
    EXPECT_EQ(out.ullAddress, r.address);
    EXPECT_EQ(out.ulLength, r.length);
    EXPECT_EQ(out.ulPages, r.next);
    EXPECT_EQ(out.ulForm, r.form);
    ASSERT_NE(out.pvMdl, nullptr);
    if (mdl) {
      EXPECT_EQ(out.pvMdl, mdl) << "the list stays locked between calls";
    }
    mdl = out.pvMdl;
    in.pvMdl = mdl;
    in.ulPageIndex = out.ulPages;
  }
  EXPECT_EQ(unlock(mdl), MP_OK);
  EXPECT_EQ(unlock(mdl), MP_BAD_PARAMETER) << "unlocked once";

  // One contiguous buffer is one run.
  PHYSICAL_ADDRESS below4g;
  below4g.QuadPart = 0xFFFFFFFF;
  UCHAR* contiguous = static_cast<UCHAR*>(MmAllocateContiguousMemory(3 * 4096, below4g));
  ASSERT_NE(contiguous, nullptr);
  ASSERT_EQ(lock({contiguous, nullptr, 0, 3 * 4096, 1, 0, 0}, &out), MP_OK);
  EXPECT_EQ(out.ullAddress, static_cast<ULONGLONG>(MmGetPhysicalAddress(contiguous).QuadPart));
  EXPECT_EQ(out.ulLength, 3u * 4096);
  EXPECT_EQ(out.ulForm, 1u);
  EXPECT_EQ(unlock(out.pvMdl), MP_OK);

  // Behind the allocatable range: the entries at the table's count + the index hold the pages.
  const ULONG tail = static_cast<ULONG>(e->ullPciGartChipBase) + g.ulPagesPastTail * 4096;
  ASSERT_EQ(lock({page0 + 0x100, nullptr, 0, length, 2, 5, tail + 5 * 4096}, &out), MP_OK);
  EXPECT_EQ(out.ulForm, 2u);
  EXPECT_EQ(out.ullAddress, tail + 5 * 4096 + 0x100ull);
  EXPECT_EQ(out.ulLength, length);
  EXPECT_EQ(out.ulPages, 3u);
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(ullMPReadPciGartEntry(e, g.ulPagesPastTail + 5 + i), phys[i]) << i;
  EXPECT_EQ(unlock(out.pvMdl), MP_OK);

  struct Refused {
    const char* what;
    MP_LOCK_GART_REQUEST in;
    ULONG status;
  } refused[] = {
      {"past the second range", {page0, nullptr, 0, 3 * 4096, 2, g.ulTailPages - 2, tail}, MP_BAD_PARAMETER},
      {"an index that would wrap", {page0, nullptr, 0, 3 * 4096, 2, 0xFFFFFFFF, tail}, MP_BAD_PARAMETER},
      {"a chip address below the table's", {page0, nullptr, 0, 4096, 2, 0, 0x1000}, MP_BAD_PARAMETER},
      {"the pooled form without the pooled GART", {page0, nullptr, 0, 4096, 8, 0, tail}, MP_BAD_PARAMETER},
      {"no form asked for", {page0, nullptr, 0, 4096, 0x10, 0, tail}, MP_BAD_PARAMETER},
      {"a list the driver did not lock", {page0, page0, 0, 4096, 1, 0, 0}, MP_BAD_PARAMETER},
      {"nothing to lock", {nullptr, nullptr, 0, 4096, 1, 0, 0}, MP_BUFFER_TOO_SMALL},
  };
  std::vector<ULONGLONG> before(g.ulPages);
  for (ULONG i = 0; i < g.ulPages; ++i) before[i] = ullMPReadPciGartEntry(e, i);
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(lock(r.in, &out), r.status);
    EXPECT_EQ(out.pvMdl, nullptr);
  }
  for (ULONG i = 0; i < g.ulPages; ++i) ASSERT_EQ(ullMPReadPciGartEntry(e, i), before[i]) << i;
  MmFreeContiguousMemory(contiguous);
  ExFreePoolWithTag(pool, 0x74736574u);
}

// The pooled GART's table as the memory-manager module asks for it: without the pooled GART (every
// adapter today, its pools not being set up) 20 zero bytes and status 1; with it, the table's size,
// page size, kernel and physical address.
TEST_F(Startup, PooledGartInfoNamesTheTableOrAnswersOneWithout) {
  SingleChip();
  Start();
  Adapter* a = Find(0);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  ASSERT_FALSE(e->ulStatusFlags & MP_STATUS_POOLED_GART);
  MP_PCIGART_INFO info;
  std::memset(&info, 0xCC, sizeof info);
  ULONG_PTR returned = 0;
  EXPECT_EQ(Request(e, IOCTL_MP_QUERY_PCIGART_INFO, nullptr, 0, &info, sizeof info, &returned), MP_REFUSED);
  EXPECT_EQ(returned, MP_PCIGART_INFO_SIZE);
  const MP_PCIGART_INFO zero{};
  EXPECT_EQ(std::memcmp(&info, &zero, sizeof info), 0);

  int table = 0;
  e->pShared->PooledGart = MP_POOLED_GART_TABLE{0x1234567000ull, 0, &table, 0x10000, 0, 0, 0};
  e->ulStatusFlags |= MP_STATUS_POOLED_GART;
  ASSERT_EQ(Request(e, IOCTL_MP_QUERY_PCIGART_INFO, nullptr, 0, &info, sizeof info), MP_OK);
  EXPECT_EQ(info.ulTableBytes, 0x10000u);
  EXPECT_EQ(info.ulPageSize, 4096u);
  EXPECT_EQ(info.pvTable, &table);
  EXPECT_EQ(info.ulTablePhysicalLow, 0x34567000u);
  EXPECT_EQ(info.ulTablePhysicalHigh, 0x12u);
  EXPECT_EQ(Request(e, IOCTL_MP_QUERY_PCIGART_INFO, &info, 4, &info, sizeof info), MP_BAD_PARAMETER) << "no input";
  e->ulStatusFlags &= ~MP_STATUS_POOLED_GART;
  e->pShared->PooledGart = MP_POOLED_GART_TABLE{};
}

// Pooled-GART entries against words worked out by hand from the two layouts.
TEST(PooledGartEntry, BothFormatsPackThePageAndTheFlags) {
  struct Case {
    bool extended;
    ULONGLONG physical;
    ULONG flags, word;
  } cases[] = {
      {false, 0x12345000, 13, 0x0012345C},       // access bits 2-3 only, no bits 0-1 without flag bit 1
      {false, 0x123456000ull, 2, 0x01234563},    // bits 32-39 in the top byte, flag bit 1 -> 3
      {false, 0x1000, 1, 0x00000010},
      {true, 0x12345000, 13, 0x1234500C},
      {true, 0xAB87654000ull, 6, 0x87654AB5},    // bits 32-39 at bits 4-11, flag bit 1 -> bit 0
  };
  auto ext = std::make_unique<HW_DEVICE_EXTENSION>();
  for (const Case& c : cases) {
    ext->aulCaps[5] = c.extended ? MP_CAP5_POOLED_GART_EXTENDED : 0;
    EXPECT_EQ(ulMPPoolGartEntry(ext.get(), c.physical, c.flags), c.word) << std::hex << c.physical << " " << c.flags;
  }
}

// Pool sizes from the options: the write-combined size from the system memory, the shrink order, the
// multimedia library's default, and sums beyond 32 bits.
TEST(PooledGartPlan, PoolsFollowTheOptionsAndShrinkToTheAperture) {
  constexpr ULONG kMB = 0x100000, kAll = 0xFFFFFFFF;
  struct Case {
    const char* what;
    ULONG options[5];  // entire, cacheable, write-combined, transfer, multimedia
    ULONGLONG memory;
    ULONG mmDefault, limit;
    ULONG sizes[4];  // cacheable, write-combined, transfer, multimedia
    ULONG aperture;
  } cases[] = {
      {"1 GB of memory", {512 * kMB, 16 * kMB, kAll, 16 * kMB, 0}, 1024ull * kMB, 0, kAll,
       {16 * kMB, 256 * kMB, 16 * kMB, 0}, 288 * kMB},
      {"512 MB", {512 * kMB, 0, kAll, 0, 0}, 512ull * kMB, 0, kAll, {0, 128 * kMB, 0, 0}, 128 * kMB},
      {"513 MB", {512 * kMB, 0, kAll, 0, 0}, 513ull * kMB, 0, kAll, {0, 256 * kMB, 0, 0}, 256 * kMB},
      {"128 MB", {512 * kMB, 0, kAll, 0, 0}, 128ull * kMB, 0, kAll, {0, 64 * kMB, 0, 0}, 64 * kMB},
      {"8 GB", {512 * kMB, 0, kAll, 0, 0}, 8192ull * kMB, 0, kAll, {0, 256 * kMB, 0, 0}, 256 * kMB},
      {"40 MB entire", {40 * kMB, 16 * kMB, 64 * kMB, 16 * kMB, 4 * kMB}, 0, 0, kAll,
       {16 * kMB, 20 * kMB, 0, 4 * kMB}, 40 * kMB},
      {"the library's window", {512 * kMB, 0, 0, 0, kAll}, 0, 4 * kMB, kAll, {0, 0, 0, 4 * kMB}, 4 * kMB},
      {"a table span of 32 MB", {512 * kMB, 16 * kMB, 64 * kMB, 16 * kMB, 4 * kMB}, 0, 0, 32 * kMB,
       {16 * kMB, 12 * kMB, 0, 4 * kMB}, 32 * kMB},
      {"a sum past 4 GB", {kAll, 0xF0000000, 0xF0000000, 0xF0000000, 0}, 0, 0, kAll,
       {0xF0000000, 0x0FFFFFFF, 0, 0}, kAll},
  };
  for (const Case& c : cases) {
    ULONG sizes[4] = {1, 1, 1, 1};
    EXPECT_EQ(ulMPPlanGartPools(c.options, c.memory, c.mmDefault, c.limit, sizes), c.aperture) << c.what;
    for (int i = 0; i < 4; ++i) EXPECT_EQ(sizes[i], c.sizes[i]) << c.what << " pool " << i;
  }
}

// The start-up set-up on a pooled-GART adapter: the pools follow each other from a base the library
// reserved as range 3; a second set-up finds the range taken and leaves the adapter without the pooled
// GART, every value zero.
TEST_F(Startup, PooledGartSetupPlacesThePoolsInTheReservedRange) {
  rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, true));
  Start();
  Adapter* a = Find(0);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  e->ulStatusFlags |= MP_STATUS_POOLED_GART;
  e->aulFindOptionsB[MP_OPT_GART_ENTIRE_MEMORY_SIZE] = 0x3000000;
  e->aulFindOptionsB[MP_OPT_GART_CACHEABLE_MEMORY_SIZE] = 0x1000000;
  e->aulFindOptionsB[MP_OPT_GART_USWC_MEMORY_SIZE] = 0x1000000;
  e->aulFindOptionsB[MP_OPT_GART_DMA_MEMORY_SIZE] = 0x800000;
  e->aulFindOptionsB[MP_OPT_GART_MP_CACHEABLE_SIZE] = 0x400000;
  ASSERT_TRUE(bMPSetupGartPools(e));
  ASSERT_TRUE(e->ulStatusFlags & MP_STATUS_POOLED_GART);
  const MP_POOLED_GART_TABLE& t = e->pShared->PooledGart;
  const MP_GART_POOL* p = e->pShared->Pools;
  EXPECT_NE(t.ulApertureBase, 0u);
  EXPECT_EQ(t.ulApertureBase % 0x100000, 0u);
  EXPECT_EQ(t.ulApertureSize, 0x2C00000u) << "the pools' sum, below the entire size";
  EXPECT_EQ(t.ulAperturePages, 0x2C00u);
  EXPECT_EQ(t.ulTableBytes, 4u * 0x2C00);
  EXPECT_EQ(t.pvTable, nullptr) << "the module hands the table over";
  const ULONG firsts[4] = {0, 0x1000, 0x2000, 0x2800};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(p[i].ulFirstPage, firsts[i]) << i;
    EXPECT_EQ(p[i].ulPages, p[i].ulSize / 4096) << i;
    EXPECT_EQ(p[i].ulChipAddress, t.ulApertureBase + firsts[i] * 4096) << i;
  }
  MP_PCIGART_INFO info{};
  ULONG_PTR returned = 0;
  EXPECT_EQ(Request(e, IOCTL_MP_QUERY_PCIGART_INFO, nullptr, 0, &info, sizeof info, &returned), MP_OK);
  EXPECT_EQ(info.ulTableBytes, 4u * 0x2C00);

  EXPECT_FALSE(bMPSetupGartPools(e)) << "range 3 is taken";
  EXPECT_FALSE(e->ulStatusFlags & MP_STATUS_POOLED_GART);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(p[i].ulSize | p[i].ulPages | p[i].ulChipAddress, 0u) << i;
  EXPECT_EQ(t.ulApertureBase | t.ulApertureSize | t.ulTableBytes, 0u);
  EXPECT_EQ(e->aulFindOptionsB[MP_OPT_GART_USWC_MEMORY_SIZE], 0u);
  EXPECT_EQ(ulMPMapGartWindow(e, &info, 16), 0u);
}

// The pooled GART on a standard-format chip, set up by hand as the start-up would leave it (16 pages,
// the multimedia window at pages 13-15): the module hands over its table, which is cleared, programmed
// through the 12/13 file and enabled; ranges are entered and refused by the map request, the lock
// request's pooled form and the multimedia window.
TEST_F(Startup, PooledGartTakesTheModulesTableAndEntersRangesThatFit) {
  rig.boards.push_back(mp_test::Board("zel-p2", 1, 0, true));
  Start();
  Adapter* a = Find(0);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  ASSERT_FALSE(e->aulCaps[5] & MP_CAP5_POOLED_GART_EXTENDED);
  constexpr ULONG kPgBase = 0x30000000, kPgPages = 16;
  auto indexed = [&](ULONG n) {
    Chip().write_register(12, n);
    return Chip().read_register(13);
  };
  PHYSICAL_ADDRESS highest;
  highest.QuadPart = 0xFFFFFFFF;
  auto* table = static_cast<ULONG*>(MmAllocateContiguousMemory(4096, highest));
  ASSERT_NE(table, nullptr);
  std::memset(table, 0xFF, 4096);
  const ULONGLONG tablePhysical = static_cast<ULONGLONG>(MmGetPhysicalAddress(table).QuadPart);
  UCHAR* pool = static_cast<UCHAR*>(ExAllocatePoolWithTag(NonPagedPool, 5 * 4096, 0x74736574u));
  ASSERT_NE(pool, nullptr);
  UCHAR* page0 = reinterpret_cast<UCHAR*>((reinterpret_cast<ULONG_PTR>(pool) + 4095) & ~ULONG_PTR(4095));
  auto entryOf = [&](UCHAR* va, ULONG low) {  // standard format, page below 4 GB
    const ULONGLONG p = static_cast<ULONGLONG>(MmGetPhysicalAddress(va).QuadPart);
    return static_cast<ULONG>(((p >> 12) & 0xFFFFF) << 4) | low;
  };

  MP_PCIGART_INFO info{0, 4096, table, static_cast<ULONG>(tablePhysical), static_cast<ULONG>(tablePhysical >> 32)};
  EXPECT_EQ(Request(e, IOCTL_MP_SETUP_PCIGART, &info, sizeof info - 1, nullptr, 0), MP_BAD_PARAMETER);
  EXPECT_EQ(Request(e, IOCTL_MP_SETUP_PCIGART, &info, sizeof info, nullptr, 0), MP_OK) << "no pooled GART";
  EXPECT_EQ(e->pShared->PooledGart.pvTable, nullptr);
  EXPECT_EQ(table[0], 0xFFFFFFFFu);
  EXPECT_EQ(ulMPMapGartWindow(e, page0, 100), 0u) << "no pooled GART, no window";

  e->ulStatusFlags |= MP_STATUS_POOLED_GART;
  e->pShared->PooledGart = MP_POOLED_GART_TABLE{0, kPgBase, nullptr, kPgPages * 4, kPgPages * 4096, kPgPages, 0};
  e->pShared->Pools[3] = MP_GART_POOL{3 * 4096, 3, 13, kPgBase + 13 * 4096};
  ASSERT_EQ(Request(e, IOCTL_MP_SETUP_PCIGART, &info, sizeof info, nullptr, 0), MP_OK);
  EXPECT_EQ(e->pShared->PooledGart.pvTable, table);
  EXPECT_EQ(e->pShared->PooledGart.ullTablePhysical, tablePhysical);
  for (ULONG i = 0; i < kPgPages; ++i) EXPECT_EQ(table[i], 0u) << i;
  EXPECT_EQ(table[kPgPages], 0xFFFFFFFFu) << "cleared over the table's size only";
  const ULONG control = indexed(16);
  EXPECT_EQ(control & 0x39, 0x21u) << "enabled, bit 5 set, bits 3-4 clear";
  EXPECT_EQ(control & 0x6, (e->aulCaps[2] & 2) ? 0u : 6u);
  EXPECT_EQ(indexed(19), static_cast<ULONG>(tablePhysical));
  EXPECT_EQ(indexed(22), kPgBase + kPgPages * 4096);
  EXPECT_EQ(indexed(20), kPgBase);
  EXPECT_EQ(indexed(17), kPgBase);
  EXPECT_EQ(indexed(1) & 0x7C000, 0u);

  // The map request: refusals leave the table as it is.
  auto map = [&](ULONG op, ULONG chip, PVOID va, ULONG length, ULONG flags) {
    MP_PCIGART_MAP_REQUEST q{op, chip, va, length, flags};
    return Request(e, IOCTL_MP_PCIGART_MAP, &q, sizeof q, nullptr, 0);
  };
  struct PgRefused {
    const char* what;
    ULONG op, chip;
    PVOID va;
    ULONG length;
  } refused[] = {
      {"no chip address", 1, 0, page0, 4096},
      {"below the aperture", 1, kPgBase - 4096, page0, 4096},
      {"no kernel address", 1, kPgBase, nullptr, 4096},
      {"no length", 1, kPgBase, page0, 0},
      {"past the last entry", 1, kPgBase + 15 * 4096, page0, 4096 + 1},
      {"far past the aperture", 1, 0xFFFFF000, page0, 4096},
      {"an unknown operation", 2, kPgBase, page0, 4096},
  };
  for (const PgRefused& r : refused) {
    EXPECT_EQ(map(r.op, r.chip, r.va, r.length, 2), MP_BAD_PARAMETER) << r.what;
    for (ULONG i = 0; i <= kPgPages; ++i) ASSERT_EQ(table[i], i < kPgPages ? 0u : 0xFFFFFFFFu) << r.what << " " << i;
  }
  ASSERT_EQ(map(1, kPgBase + 2 * 4096, page0, 2 * 4096, 2), MP_OK);
  EXPECT_EQ(table[2], entryOf(page0, 3));
  EXPECT_EQ(table[3], entryOf(page0 + 4096, 3));
  EXPECT_EQ(table[4], 0u);
  ASSERT_EQ(map(1, kPgBase + 15 * 4096, page0, 4096, 0xC), MP_OK) << "the last entry, flags bits 2 and 3";
  EXPECT_EQ(table[15], entryOf(page0, 0xC)) << "entry flags 13: no bits 0-1 in the standard format";
  ASSERT_EQ(map(0, 0, nullptr, 0, 0), MP_OK);
  for (ULONG i = 0; i < kPgPages; ++i) EXPECT_EQ(table[i], 0u) << i;

  // The multimedia window: 5000 bytes at page offset 0x800 take two of its three pages.
  const ULONG chip = ulMPMapGartWindow(e, page0 + 0x800, 5000);
  EXPECT_EQ(chip, kPgBase + 13 * 4096 + 0x800);
  EXPECT_EQ(table[13], entryOf(page0, 0xC));
  EXPECT_EQ(table[14], entryOf(page0 + 4096, 0xC));
  EXPECT_EQ(table[15], 0u);
  EXPECT_EQ(ulMPMapGartWindow(e, page0, 4096), 0u) << "one mapping at a time";
  EXPECT_TRUE(bMPUnmapGartWindow(e, chip, 5000));
  EXPECT_EQ(table[13], 0u);
  EXPECT_EQ(table[14], 0u);
  EXPECT_FALSE(bMPUnmapGartWindow(e, chip, 5000)) << "nothing mapped";
  EXPECT_EQ(ulMPMapGartWindow(e, page0 + 1, 3 * 4096), 0u) << "four pages do not fit the pool";
  EXPECT_EQ(table[13], 0u);

  // The lock request's pooled form: the pages at the caller's chip address, form 8 with flags bit 3.
  MP_LOCK_GART_REQUEST in{page0 + 0x10, nullptr, 0, 4096, 8, 0, kPgBase + 4 * 4096};
  MP_LOCK_GART_REPLY out{};
  ASSERT_EQ(Request(e, IOCTL_MP_LOCK_GART_MEMORY, &in, sizeof in, &out, sizeof out), MP_OK);
  EXPECT_EQ(out.ulForm, 8u);
  EXPECT_EQ(out.ulPages, 8u) << "4 x two pages";
  EXPECT_EQ(out.ullAddress, kPgBase + 4 * 4096 + 0x10u);
  EXPECT_EQ(out.ulLength, 4096u);
  EXPECT_EQ(table[4], entryOf(page0, 3));
  EXPECT_EQ(table[5], entryOf(page0 + 4096, 3));
  MP_UNLOCK_GART_REQUEST u{out.pvMdl, 0};
  EXPECT_EQ(Request(e, IOCTL_MP_UNLOCK_GART_MEMORY, &u, sizeof u, nullptr, 0), MP_OK);
  EXPECT_EQ(table[4], 0u) << "unlocked pages stay reachable by the engine";
  EXPECT_EQ(table[5], 0u);
  in = MP_LOCK_GART_REQUEST{page0, nullptr, 0, 2 * 4096, 2, 0, kPgBase + 15 * 4096};
  EXPECT_EQ(Request(e, IOCTL_MP_LOCK_GART_MEMORY, &in, sizeof in, &out, sizeof out), MP_BAD_PARAMETER)
      << "two pages from the last entry";
  EXPECT_EQ(table[15], 0u);

  // Blocks of the cacheable pool (pages 0-3) and the write-combined pool (pages 4-7).
  ASSERT_EQ(map(0, 0, nullptr, 0, 0), MP_OK);
  e->pShared->Pools[0] = MP_GART_POOL{4 * 4096, 4, 0, kPgBase};
  e->pShared->Pools[1] = MP_GART_POOL{4 * 4096, 4, 4, kPgBase + 4 * 4096};
  struct PgBlockRefused {
    const char* what;
    ULONG length, chip, flags;
  } blockRefused[] = {
      {"longer than the pool", 4 * 4096 + 1, 0, 13},
      {"in the other pool", 4096, kPgBase + 4 * 4096, 13},
      {"running past its pool", 2 * 4096, kPgBase + 7 * 4096, 2},
      {"not on a page", 4096, kPgBase + 0x800, 13},
      {"below the aperture", 4096, kPgBase - 4096, 13},
      {"no length", 0, 0, 13},
  };
  MP_MEMORY_BLOCK cacheable, combined;
  for (const PgBlockRefused& r : blockRefused) {
    EXPECT_FALSE(bMPAllocPoolGartBlock(e, r.length, r.chip, r.flags, &cacheable)) << r.what;
    EXPECT_EQ(cacheable.pvKernelAddress, nullptr) << r.what;
    for (ULONG i = 0; i < kPgPages; ++i) ASSERT_EQ(table[i], 0u) << r.what << " " << i;
  }
  ASSERT_TRUE(bMPAllocPoolGartBlock(e, 5000, 0, 13, &cacheable));
  EXPECT_EQ(cacheable.ulKind, MP_MEMORY_KIND_GART_CACHEABLE);
  EXPECT_EQ(cacheable.ulChipAddress, kPgBase);
  EXPECT_EQ(cacheable.ulLength, 5000u);
  auto* c8 = static_cast<UCHAR*>(cacheable.pvKernelAddress);
  EXPECT_EQ(table[0], entryOf(c8, 0xC));
  EXPECT_EQ(table[1], entryOf(c8 + 4096, 0xC));
  EXPECT_EQ(table[2], 0u);
  ASSERT_TRUE(bMPAllocPoolGartBlock(e, 3 * 4096, kPgBase + 5 * 4096, 2, &combined));
  EXPECT_EQ(combined.ulKind, MP_MEMORY_KIND_GART_USWC);
  EXPECT_EQ(combined.ulForm, 1u);
  EXPECT_NE(combined.pvMdl, nullptr);
  auto* w8 = static_cast<UCHAR*>(combined.pvKernelAddress);
  std::memset(w8, 0x5A, 3 * 4096);  // the mapping is the caller's to write
  EXPECT_EQ(table[4], 0u);
  for (ULONG i = 0; i < 3; ++i) EXPECT_EQ(table[5 + i], entryOf(w8 + i * 4096, 3)) << i;
  EXPECT_TRUE(bMPFreePoolGartBlock(e, &cacheable));
  EXPECT_TRUE(bMPFreePoolGartBlock(e, &combined));
  for (ULONG i = 0; i < kPgPages; ++i) EXPECT_EQ(table[i], 0u) << i;

  e->ulStatusFlags &= ~MP_STATUS_POOLED_GART;
  e->pShared->PooledGart = MP_POOLED_GART_TABLE{};
  for (auto& p : e->pShared->Pools) p = MP_GART_POOL{};
  MmFreeContiguousMemory(table);
  ExFreePoolWithTag(pool, 0x74736574u);
}

namespace {

void StartupAgpAskForAgp(sim::nt::Kernel& k, const char* device, ULONG cap1, ULONG cap4, ULONG cap2) {
  ULONG words[8] = {MP_CAP0_AGP_QUERY, cap1, cap2, 0, cap4};
  std::vector<std::uint8_t> bytes(sizeof words);
  std::memcpy(bytes.data(), words, sizeof words);
  k.registry().set_binary(std::string("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\") + device,
                          "AsicSetCaps", bytes);
}

ULONG StartupAgpEntry(sim::nt::Kernel& k, sim::hw::HostBridge& host, ULONGLONG address) {
  ULONG entry = 0xDEADBEEF;
  k.phys().read(host.gart_table() + 4 * ((address - host.aperture_base()) / 4096), &entry, 4);
  return entry;
}

}  // namespace

// An adapter that takes the AGP services: a committed page is a RAM page in the host bridge's table, so
// the kernel's view, the chip's bus (through the bridge) and a view mapped for the calling process show
// the same bytes; a freed page leaves the table. A view that would lie above 0x70000000 falls back to the
// kernel view mapped into the caller. A view may span pages not committed yet, which show what a commit
// puts there later. Ranges outside the aperture, reservations the driver did not hand out and short records
// are refused.
TEST_F(Startup, AgpRangesReachTheCallerThroughTheBridgesTable) {
  DualChip();
  Boot();
  StartupAgpAskForAgp(K(), "Device0");
  StartupAgpAskForAgp(K(), "Device1");
  Start();
  Adapter* a = Find(0);
  ASSERT_NE(a, nullptr);
  ASSERT_TRUE(port->initialize(a));
  PHW_DEVICE_EXTENSION e = Ext(a);
  ASSERT_TRUE(e->ulStatusFlags & MP_STATUS_AGP_AVAILABLE);
  ASSERT_GE(e->ullAgpUsableLength, 0x100000u);
  sim::hw::HostBridge& host = booted->machine->pc().host();
  ASSERT_TRUE(host.gart_enabled());
  const ULONGLONG base = e->ullAgpApertureBase;

  const std::uint32_t pid = K().processes().create("TOOL.EXE", 0);
  sim::nt::ProcessScope in(pid);
  // Pages past those the start-up committed.
  const ULONG off = (e->ulAgpCommittedPages + 3) * 4096;
  const MP_AGP_RANGE range{off, 2 * 4096};
  ASSERT_EQ(Request(e, IOCTL_MP_AGP_COMMIT, &range, sizeof range, nullptr, 0), MP_OK);
  const ULONG entry = StartupAgpEntry(K(), host, base + off);
  ASSERT_EQ(entry & 0xFFF, 1u);
  EXPECT_EQ(StartupAgpEntry(K(), host, base + off + 0x2000), 0u);  // past the commit
  auto* kernel = static_cast<PUCHAR>(e->pvAgpUsable) + off;
  kernel[0x10] = 0xA5;
  UCHAR byte = 0;
  ASSERT_TRUE(K().phys().read((entry & ~0xFFFu) + 0x10, &byte, 1));
  EXPECT_EQ(byte, 0xA5);
  byte = 0;
  ASSERT_TRUE(booted->machine->pc().dma_read(base + off + 0x10, &byte, 1));
  EXPECT_EQ(byte, 0xA5);

  const HANDLE self = reinterpret_cast<HANDLE>(MP_CURRENT_PROCESS);
  MP_AGP_PROCESS_MAPPING m{self, off + 0x10, 0x1000, 0, nullptr};
  MP_AGP_PROCESS_MAPPING_REPLY r{};
  ASSERT_EQ(Request(e, IOCTL_MP_AGP_MAP_TO_PROCESS, &m, sizeof m, &r, sizeof r), MP_OK);
  EXPECT_EQ(r.ulOffset, off + 0x10);
  EXPECT_EQ(r.ulLength, 0x1000u);
  ASSERT_NE(r.pvReservation, nullptr);
  auto* user = static_cast<PUCHAR>(r.pvUserAddress);
  ASSERT_LE(reinterpret_cast<ULONG_PTR>(user), 0x70000000u);
  EXPECT_EQ(reinterpret_cast<ULONG_PTR>(user) & 0xFFF, 0x10u);
  auto where = K().phys().user().where(user);
  ASSERT_TRUE(where);
  EXPECT_EQ(where->pid, pid);
  EXPECT_EQ(K().phys().physical_of(user), (entry & ~0xFFFu) + 0x10);
  EXPECT_EQ(user[0], 0xA5);
  user[0x1000] = 0x5A;  // the second page of the range
  EXPECT_EQ(kernel[0x1010], 0x5A);

  // Refusals: the unmap names no reservation of ours; then the real one, once.
  MP_AGP_PROCESS_MAPPING forged{self, off + 0x10, 0x1000, 0, &r};
  EXPECT_EQ(Request(e, IOCTL_MP_AGP_UNMAP_FROM_PROCESS, &forged, sizeof forged, nullptr, 0), MP_BAD_PARAMETER);
  MP_AGP_PROCESS_MAPPING undo{self, off + 0x10, 0x1000, 0, r.pvReservation};
  EXPECT_EQ(Request(e, IOCTL_MP_AGP_UNMAP_FROM_PROCESS, &undo, sizeof undo, nullptr, 0), MP_OK);
  EXPECT_FALSE(K().phys().user().where(user));
  EXPECT_EQ(Request(e, IOCTL_MP_AGP_UNMAP_FROM_PROCESS, &undo, sizeof undo, nullptr, 0), MP_BAD_PARAMETER);

  const ULONG usable = static_cast<ULONG>(e->ullAgpUsableLength);
  struct Case {
    const char* what;
    ULONG offset, length;
  };
  for (const Case& c : {Case{"length 0", off, 0}, Case{"offset at the end", usable, 1},
                        Case{"last page runs past the end", usable - 0x800, 0x1000},
                        Case{"offset + length wraps", off, 0xFFFFF000u}}) {
    MP_AGP_PROCESS_MAPPING bad{self, c.offset, c.length, 0, nullptr};
    MP_AGP_PROCESS_MAPPING_REPLY none{};
    EXPECT_EQ(Request(e, IOCTL_MP_AGP_MAP_TO_PROCESS, &bad, sizeof bad, &none, sizeof none), MP_BAD_PARAMETER) << c.what;
    EXPECT_EQ(none.pvUserAddress, nullptr) << c.what;
  }
  // A range over pages not committed yet is mapped all the same: they show the aperture's unbacked memory
  // until a commit puts pages there, which the view then shows.
  const ULONG later = off + 0x4000;
  MP_AGP_PROCESS_MAPPING ahead{self, later, 0x1000, 0, nullptr};
  MP_AGP_PROCESS_MAPPING_REPLY early{};
  ASSERT_EQ(Request(e, IOCTL_MP_AGP_MAP_TO_PROCESS, &ahead, sizeof ahead, &early, sizeof early), MP_OK);
  auto* ahead_user = static_cast<PUCHAR>(early.pvUserAddress);
  ASSERT_NE(ahead_user, nullptr);
  const std::optional<std::uint64_t> unbacked = K().phys().physical_of(ahead_user);
  ASSERT_TRUE(unbacked.has_value());
  EXPECT_FALSE(K().phys().is_ram(*unbacked));
  EXPECT_TRUE(*unbacked >= host.aperture_base() && *unbacked < host.aperture_base() + host.aperture_size());
  EXPECT_EQ(ahead_user[8], 0);
  const MP_AGP_RANGE more{later, 0x1000};
  ASSERT_EQ(Request(e, IOCTL_MP_AGP_COMMIT, &more, sizeof more, nullptr, 0), MP_OK);
  static_cast<PUCHAR>(e->pvAgpUsable)[later + 8] = 0x3C;
  EXPECT_EQ(ahead_user[8], 0x3C) << "the page committed later is not in the view";
  MP_AGP_PROCESS_MAPPING drop{self, later, 0x1000, 0, early.pvReservation};
  EXPECT_EQ(Request(e, IOCTL_MP_AGP_UNMAP_FROM_PROCESS, &drop, sizeof drop, nullptr, 0), MP_OK);
  ASSERT_EQ(Request(e, IOCTL_MP_AGP_FREE, &more, sizeof more, nullptr, 0), MP_OK);

  EXPECT_EQ(Request(e, IOCTL_MP_AGP_MAP_TO_PROCESS, &m, sizeof m - 1, &r, sizeof r), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(e, IOCTL_MP_AGP_MAP_TO_PROCESS, &m, sizeof m, &r, sizeof r - 1), MP_BUFFER_TOO_SMALL);
  EXPECT_EQ(Request(e, IOCTL_MP_AGP_UNMAP_FROM_PROCESS, &undo, sizeof undo - 1, nullptr, 0), MP_BUFFER_TOO_SMALL);

  // A process view placed high: the kernel view of the range is mapped instead, and unmapped by address.
  port->options().agp.process_view_below = sim::nt::kUserEnd;
  ASSERT_EQ(Request(e, IOCTL_MP_AGP_MAP_TO_PROCESS, &m, sizeof m, &r, sizeof r), MP_OK);
  EXPECT_EQ(r.pvReservation, nullptr);
  user = static_cast<PUCHAR>(r.pvUserAddress);
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user[0], 0xA5);
  EXPECT_EQ(K().phys().physical_of(user), (entry & ~0xFFFu) + 0x10);
  MP_AGP_PROCESS_MAPPING back{self, off + 0x10, 0x1000, reinterpret_cast<ULONG_PTR>(user), nullptr};
  EXPECT_EQ(Request(e, IOCTL_MP_AGP_UNMAP_FROM_PROCESS, &back, sizeof back, nullptr, 0), MP_OK);
  EXPECT_FALSE(K().phys().user().where(user));
  port->options().agp.process_view_below = 0x70000000;

  ASSERT_EQ(Request(e, IOCTL_MP_AGP_FREE, &range, sizeof range, nullptr, 0), MP_OK);
  EXPECT_EQ(StartupAgpEntry(K(), host, base + off), 0u);
  EXPECT_EQ(StartupAgpEntry(K(), host, base + off + 0x1000), 0u);
}

// The AGP window is the chip's: asked through either function it is programmed from the aperture the
// first function holds, also when the second function is the only one a display driver opened (the first
// one detached, or the second taken into another adapter's array).
TEST_F(Startup, EitherFunctionRestoresTheChipsAgpWindow) {
  PHW_DEVICE_EXTENSION e0 = StartAgpChip(~0ull);
  ASSERT_NE(e0, nullptr);
  Adapter* second = Find(1);
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(port->initialize(second));
  PHW_DEVICE_EXTENSION e1 = Ext(second);
  ASSERT_TRUE(e0->ulStatusFlags & MP_STATUS_AGP_AVAILABLE);
  ASSERT_EQ(e1->ulStatusFlags & MP_STATUS_AGP_AVAILABLE, 0u) << "the first function owns the AGP services";
  const ULONG base = static_cast<ULONG>(e0->ullAgpApertureBase);
  ULONG top = static_cast<ULONG>(e0->ullAgpApertureBase + e0->ullAgpUsableLength - 1);
  if (e0->pvHostGartTable) top += MP_HOST_GART_WINDOW;
  for (PHW_DEVICE_EXTENSION asked : {e1, e0}) {
    SCOPED_TRACE(asked == e0 ? "first function" : "second function");
    Chip().write_register(83, 0xFFFF);  // the window shut, as the chip comes out of reset
    Chip().write_register(92, 0);
    ASSERT_EQ(Request(asked, IOCTL_MP_RESTORE_AGP_APERTURE, nullptr, 0, nullptr, 0), MP_OK);
    EXPECT_EQ(Chip().read_register(92), base);
    EXPECT_EQ(Chip().read_register(83), (base >> 16) | (top & 0xFFFF0000u));
  }
}

// A reservation the port places 2 MB past a 4 MB boundary is used from the next boundary: the requests'
// offsets count from there, where the chip and the kernel view see the aperture start. A committed range is
// backed at the usable base + offset in the bridge's table, the kernel view and a process view show the
// chip's bytes there, and the free empties those entries; nothing the services refused on the way.
TEST_F(Startup, AgpOffsetsCountFromTheUsableBase) {
  constexpr ULONGLONG kMB = 1ull << 20;
  PHW_DEVICE_EXTENSION e = StartAgpChip(2 * kMB);
  ASSERT_NE(e, nullptr);
  sim::hw::HostBridge& host = booted->machine->pc().host();
  ASSERT_TRUE(e->ulStatusFlags & MP_STATUS_AGP_AVAILABLE);
  const ULONGLONG base = e->ullAgpApertureBase;
  ASSERT_EQ(base, host.aperture_base() + 4 * kMB);

  const std::uint32_t pid = K().processes().create("TOOL.EXE", 0);
  sim::nt::ProcessScope in(pid);
  for (ULONG off : {0u, 0x5000u}) {
    SCOPED_TRACE(off);
    const MP_AGP_RANGE range{off, 2 * 4096};
    ASSERT_EQ(Request(e, IOCTL_MP_AGP_COMMIT, &range, sizeof range, nullptr, 0), MP_OK);
    for (ULONG page = 0; page < 2; ++page)
      EXPECT_EQ(StartupAgpEntry(K(), host, base + off + page * 4096) & 0xFFF, 1u) << "page " << page << " is backed";
    auto* kernel = static_cast<PUCHAR>(e->pvAgpUsable) + off;
    kernel[0x1010] = 0xA5;
    UCHAR byte = 0;
    ASSERT_TRUE(booted->machine->pc().dma_read(base + off + 0x1010, &byte, 1));
    EXPECT_EQ(byte, 0xA5) << "the chip's bus reads what the kernel view wrote";

    const HANDLE self = reinterpret_cast<HANDLE>(MP_CURRENT_PROCESS);
    MP_AGP_PROCESS_MAPPING m{self, off + 0x1000, 0x1000, 0, nullptr};
    MP_AGP_PROCESS_MAPPING_REPLY r{};
    ASSERT_EQ(Request(e, IOCTL_MP_AGP_MAP_TO_PROCESS, &m, sizeof m, &r, sizeof r), MP_OK);
    ASSERT_NE(r.pvReservation, nullptr);
    EXPECT_EQ(static_cast<PUCHAR>(r.pvUserAddress)[0x10], 0xA5);
    MP_AGP_PROCESS_MAPPING undo{self, off + 0x1000, 0x1000, 0, r.pvReservation};
    EXPECT_EQ(Request(e, IOCTL_MP_AGP_UNMAP_FROM_PROCESS, &undo, sizeof undo, nullptr, 0), MP_OK);

    ASSERT_EQ(Request(e, IOCTL_MP_AGP_FREE, &range, sizeof range, nullptr, 0), MP_OK);
    for (ULONG page = 0; page < 2; ++page) EXPECT_EQ(StartupAgpEntry(K(), host, base + off + page * 4096), 0u);
  }
  EXPECT_EQ(port->agp_ledger().refused, 0u);
}

// With the capabilities that let the chip share the host bridge's table, the aperture's last 16 MB become
// the bridge's window: a locked buffer is entered there (form 1, translation on again afterwards) and the
// chip's bus reads the buffer through the bridge. The bridge counts its entries from its own aperture base,
// also when the port places the reservation 2 MB into the aperture (the usable base then lies 4 MB in). The
// window holds one buffer at a time; a buffer whose page-rounded range exceeds 16 MB is refused and its
// pages let go.
TEST_F(Startup, HostBridgeWindowTakesOneLockedBufferAtATime) {
  constexpr ULONGLONG kMB = 1ull << 20;
  struct Placement {
    const char* what;
    ULONGLONG at;  // from the aperture's base; ~0: where the port puts it
  } placements[] = {{"placed at the aperture's base", ~0ull}, {"placed 2 MB into the aperture", 2 * kMB}};
  for (const Placement& pl : placements) {
    SCOPED_TRACE(pl.what);
    Reset();
    PHW_DEVICE_EXTENSION e = StartAgpChip(pl.at, 0x4000, 0x100);
    ASSERT_NE(e, nullptr);
    sim::hw::HostBridge& host = booted->machine->pc().host();
    ASSERT_NE(e->pvHostGartTable, nullptr);
    const ULONGLONG apertureEnd = host.aperture_base() + host.aperture_size();
    EXPECT_EQ(e->ulHostGartWindow, e->ullAgpApertureBase + e->ullAgpUsableLength);
    EXPECT_EQ(e->ulHostGartWindow + ULONGLONG{MP_HOST_GART_WINDOW}, apertureEnd) << "the aperture's last 16 MB";
    EXPECT_EQ(e->pShared->PciGart.ulHostGartMapped, 1u);
    // The chip's AGP window reaches over the bridge's window too.
    ASSERT_EQ(Request(e, IOCTL_MP_RESTORE_AGP_APERTURE, nullptr, 0, nullptr, 0), MP_OK);
    EXPECT_EQ(Chip().read_register(83) & 0xFFFF0000u, static_cast<ULONG>(apertureEnd - 1) & 0xFFFF0000u);

    const std::uint32_t pid = K().processes().create("TOOL.EXE", 0);
    sim::nt::ProcessScope in(pid);
    auto* buffer = static_cast<PUCHAR>(K().phys().user().allocate(pid, 4 * 4096));
    ASSERT_NE(buffer, nullptr);
    for (ULONG i = 0; i < 4 * 4096; ++i) buffer[i] = static_cast<UCHAR>(i * 7 + 3);
    std::vector<ULONG> below;  // the entries just below the window: pages of the aperture the memory manager uses
    for (ULONG i = 1; i <= 1024; ++i) below.push_back(StartupAgpEntry(K(), host, e->ulHostGartWindow - i * 4096ull));
    MP_LOCK_GART_REQUEST lock{buffer + 0x100, nullptr, 0, 3 * 4096, 1, 0, 0};
    MP_LOCK_GART_REPLY reply{};
    ASSERT_EQ(Request(e, IOCTL_MP_LOCK_GART_MEMORY, &lock, sizeof lock, &reply, sizeof reply), MP_OK);
    EXPECT_EQ(reply.ulForm, 1u);
    EXPECT_EQ(reply.ullAddress, e->ulHostGartWindow + 0x100u);
    EXPECT_EQ(reply.ulLength, 3u * 4096);
    EXPECT_EQ(reply.ulStatus, 0u);
    EXPECT_TRUE(host.gart_enabled());
    for (ULONG i = 0; i < 4; ++i) {  // 0x100 + 3 pages spans four pages
      const ULONG entry = StartupAgpEntry(K(), host, e->ulHostGartWindow + i * 4096ull);
      EXPECT_EQ(entry, static_cast<ULONG>(*K().phys().physical_of(buffer + i * 4096)) | 1u) << i;
    }
    for (ULONG i = 1; i <= 1024; ++i)
      ASSERT_EQ(StartupAgpEntry(K(), host, e->ulHostGartWindow - i * 4096ull), below[i - 1]) << "page " << i << " below";
    std::vector<UCHAR> seen(3 * 4096);
    ASSERT_TRUE(booted->machine->pc().dma_read(reply.ullAddress, seen.data(), seen.size()));
    EXPECT_TRUE(std::equal(seen.begin(), seen.end(), buffer + 0x100));

    // One buffer at a time: a second lock is refused and its pages let go; the reply says so in +20 and
    // names no list.
    const ULONG locked = K().phys().locked_pages();
    MP_LOCK_GART_REQUEST second{buffer, nullptr, 0, 4096, 1, 0, 0};
    MP_LOCK_GART_REPLY none;
    std::memset(&none, 0xCC, sizeof none);
    ULONG_PTR answered = 0;
    EXPECT_EQ(Request(e, IOCTL_MP_LOCK_GART_MEMORY, &second, sizeof second, &none, sizeof none, &answered),
              MP_NO_MEMORY);
    EXPECT_EQ(answered, sizeof none);
    EXPECT_EQ(none.ulStatus, MP_NO_MEMORY);
    EXPECT_EQ(none.pvMdl, nullptr);
    EXPECT_EQ(K().phys().locked_pages(), locked);
    MP_UNLOCK_GART_REQUEST unlock{reply.pvMdl, 1};
    ASSERT_EQ(Request(e, IOCTL_MP_UNLOCK_GART_MEMORY, &unlock, sizeof unlock, nullptr, 0), MP_OK);
    EXPECT_EQ(e->ulHostGartInUse, 0u);

    // The page-rounded range decides: 16 MB from offset 0 fits, 16 MB from offset 0x100 does not. The whole
    // window's last entry is written.
    auto* big = static_cast<PUCHAR>(K().phys().user().allocate(pid, MP_HOST_GART_WINDOW + 4096));
    ASSERT_NE(big, nullptr);
    struct Case {
      const char* what;
      ULONG offset;
      ULONG status;
    };
    for (const Case& c :
         {Case{"16 MB from a page start", 0, MP_OK}, Case{"16 MB past a page start", 0x100, MP_NO_MEMORY}}) {
      const std::size_t before = K().phys().locked_pages();
      MP_LOCK_GART_REQUEST r{big + c.offset, nullptr, 0, MP_HOST_GART_WINDOW, 1, 0, 0};
      MP_LOCK_GART_REPLY out{};
      EXPECT_EQ(Request(e, IOCTL_MP_LOCK_GART_MEMORY, &r, sizeof r, &out, sizeof out), c.status) << c.what;
      if (c.status == MP_OK) {
        EXPECT_EQ(out.ullAddress, e->ulHostGartWindow + c.offset) << c.what;
        EXPECT_EQ(StartupAgpEntry(K(), host, apertureEnd - 4096),
                  static_cast<ULONG>(*K().phys().physical_of(big + MP_HOST_GART_WINDOW - 4096)) | 1u)
            << "the window's last page";
        MP_UNLOCK_GART_REQUEST u{out.pvMdl, 1};
        EXPECT_EQ(Request(e, IOCTL_MP_UNLOCK_GART_MEMORY, &u, sizeof u, nullptr, 0), MP_OK) << c.what;
      }
      EXPECT_EQ(K().phys().locked_pages(), before) << c.what;
    }
    EXPECT_EQ(e->ulHostGartInUse, 0u);
  }
}

// The AGP rate start-up settles on, as the chip and the bridge then hold it: the level asked for
// ("AgpLevel") where both ends offer it, else the highest rate below it that both offer (the port's rate
// service refuses a rate either end lacks), an AGP 3.0 bridge's codes counting in fours, and AGP switched on
// at both ends. With only the version-1 services (no rate service) the driver writes the rate itself, and
// gives AGP up when the bridge lacks the level.
TEST_F(Startup, AgpRateIsTheHighestBothEndsOfferUpToTheAskedLevel) {
  struct Case {
    const char* what;
    const char* chip;
    ULONG bridgeVersion, bridgeRates;
    USHORT services;  // the highest AGP services version the port offers
    ULONG level;
    bool available;
    ULONG rate;
    ULONG code;  // the command registers' rate bits
    std::vector<ULONG> asked;  // the rates the driver asked the port's rate service for
  };
  const Case cases[] = {
      {"AGP 2.0 at 4x", "zel-d2", 2, 0x7, 2, 4, true, 4, 0x4, {4}},
      {"AGP 2.0 at 1x", "zel-d2", 2, 0x7, 2, 1, true, 1, 0x1, {1}},
      {"AGP 3.0 at 8x", "zel-v2", 3, 0x3, 2, 8, true, 8, 0x2, {8}},
      {"4x of a 1x/2x bridge settles on 2x", "zel-d2", 2, 0x3, 2, 4, true, 2, 0x2, {4, 2}},
      {"4x of a 1x bridge settles on 1x", "zel-d2", 2, 0x1, 2, 4, true, 1, 0x1, {4, 2, 1}},
      {"8x of a 4x AGP 3.0 bridge settles on 4x", "zel-v2", 3, 0x1, 2, 8, true, 4, 0x1, {8, 4}},
      {"version 1: the driver writes 4x", "zel-d2", 2, 0x7, 1, 4, true, 4, 0x4, {}},
      // Given up: AGP off at both ends; the rate bits keep the 2x the firmware set.
      {"version 1: 4x of a 1x/2x bridge gives AGP up", "zel-d2", 2, 0x3, 1, 4, false, 0, 0x2, {}},
  };
  constexpr ULONG kChipAgpCommand = 0x58 + 8, kEnable = 0x100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    options.agp.max_version = c.services;
    rig.boards.push_back(mp_test::Board(c.chip, 1, 0, true));
    rig.host.agp.version = static_cast<std::uint8_t>(c.bridgeVersion);
    rig.host.agp.rates = static_cast<std::uint8_t>(c.bridgeRates);
    Boot();
    StartupAgpAskForAgp(K(), "Device0");
    K().registry().set_dword("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0", "AgpLevel",
                             c.level);
    Start();
    Adapter* a = Find(0);
    ASSERT_NE(a, nullptr);
    PHW_DEVICE_EXTENSION e = Ext(a);
    EXPECT_EQ((e->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) != 0, c.available);
    EXPECT_EQ(e->ucAgpRate, c.rate);
    EXPECT_EQ(port->agp_rates(), c.asked);
    const ULONG chip = Chip().function(0).peek32(kChipAgpCommand);
    const ULONG bridge = booted->machine->pc().host().peek32(rig.host.agp.cap_offset + 8u);
    EXPECT_EQ(chip & 0x7, c.code) << std::hex << chip;
    EXPECT_EQ(bridge & 0x7, c.code) << std::hex << bridge;
    EXPECT_EQ((chip & kEnable) != 0, c.available);
    EXPECT_EQ((bridge & kEnable) != 0, c.available);
  }
}

// Two chips behind the AGP bridge, both asking for the AGP services: the driver asks once, so only the
// first found owns AGP (its rate, its aperture); the second runs without.
TEST_F(Startup, OfTwoChipsAskingForAgpOnlyTheFirstOwnsIt) {
  rig.boards.push_back(mp_test::Board("zel-s1", 1, 0, true));
  rig.boards.push_back(mp_test::Board("zel-s1", 1, 1, false));
  Boot();
  StartupAgpAskForAgp(K(), "Device0");
  StartupAgpAskForAgp(K(), "Device1");
  Start();
  Adapter* first = Find(0);
  Adapter* second = Find(1);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  PHW_DEVICE_EXTENSION e0 = Ext(first), e1 = Ext(second);
  EXPECT_TRUE(e0->ulStatusFlags & MP_STATUS_AGP_AVAILABLE);
  EXPECT_NE(e0->ullAgpUsableLength, 0u);
  EXPECT_EQ(e1->ulStatusFlags & MP_STATUS_AGP_AVAILABLE, 0u);
  EXPECT_EQ(e1->ullAgpUsableLength, 0u);
  EXPECT_EQ(port->agp_reservations(), 1u);
}

// The bus capabilities a booted adapter with AGP settles on. "RequestedBusCaps" absent: nothing asked,
// nothing pending, no feature forced off. 0x7F: limited to what the adapter serves (the chip offers AGP
// writes at 1x and 2x, but neither fast writes nor the 8x options), written back, and pending while untested, which
// forces the reduced feature set. The listed bridge 0x10B9:0x1647 at 1x takes AGP out of use (so 0x2
// goes), at 2x it keeps it; another bridge at 1x keeps it.
TEST_F(Startup, BusCapsOfABootedAdapterFollowTheRequestTheBridgeAndTheRate) {
  struct Case {
    const char* what;
    USHORT vendor, device;
    ULONG level;
    bool requested;  // "RequestedBusCaps" 0x7F; else absent
    bool inUse;
    ULONG limited;
  };
  const Case cases[] = {
      {"absent: nothing asked", 0x8086, 0x2570, 2, false, true, 0x80000000},
      {"0x7F on another bridge at 1x", 0x8086, 0x2570, 1, true, true, 0xF},
      {"0x7F on the listed bridge at 1x", 0x10B9, 0x1647, 1, true, false, 0xD},
      {"0x7F on the listed bridge at 2x", 0x10B9, 0x1647, 2, true, true, 0xF},
  };
  constexpr ULONG kForced0 = 0x5003A000, kForced3 = 0x4001000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    rig.host.vendor = c.vendor;
    rig.host.device = c.device;
    rig.boards.push_back(mp_test::Board("zel-d2", 1, 0, true));
    Boot();
    StartupAgpAskForAgp(K(), "Device0");
    constexpr const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
    K().registry().set_dword(kKey, "AgpLevel", c.level);
    if (c.requested) K().registry().set_dword(kKey, "RequestedBusCaps", 0x7F);
    Start();
    Adapter* a = Find(0);
    ASSERT_NE(a, nullptr);
    PHW_DEVICE_EXTENSION e = Ext(a);
    ASSERT_TRUE(e->ulStatusFlags & MP_STATUS_AGP_AVAILABLE);
    EXPECT_EQ(e->ucAgpRate, c.level);
    EXPECT_EQ((e->ulStatusFlags & MP_STATUS_AGP_IN_USE) != 0, c.inUse);
    EXPECT_EQ(e->ulRequestedBusCaps, c.limited);
    const bool pending = c.requested;
    EXPECT_EQ(e->ulPendingBusCaps, pending ? c.limited : 0u);
    EXPECT_EQ((e->FeatureFlags.ulDisable0 & kForced0) == kForced0, pending);
    EXPECT_EQ((e->FeatureFlags.ulDisable3 & kForced3) == kForced3, pending);
    std::vector<UCHAR> stored;
    EXPECT_EQ(port->registry_get(a, u"RequestedBusCaps", &stored), c.requested);
    if (c.requested) {
      ULONG v = 0;
      ASSERT_EQ(stored.size(), 4u);
      std::memcpy(&v, stored.data(), 4);
      EXPECT_EQ(v, c.limited);
    }
  }
}

// "AgpGartDetected" records whether the AGP services were there at the last start. While a bus-capability
// request is on, a start that finds them where the value was 0 or absent asks again for all seven bits with
// none tested (what survives the limits is pending); a start without them moves 1 or absent to 0. Any other
// value changes nothing, and without a request the value is neither read nor written.
TEST_F(Startup, AgpGartDetectedRestartsTheNegotiationWhenTheServicesComeBack) {
  constexpr ULONG kAbsent = 0xDEADBEEF;  // Dword()'s answer for no value
  struct Case {
    const char* what;
    bool services;
    ULONG requested;  // kAbsent: no "RequestedBusCaps"
    ULONG detected;   // kAbsent: no "AgpGartDetected"
    ULONG detectedAfter, testedAfter, requestedAfter, pendingAfter;
  } cases[] = {
      {"services, value absent", true, 0x3, kAbsent, 1, 0, 0xF, 0xF},
      {"services, value 0", true, 0x3, 0, 1, 0, 0xF, 0xF},
      {"services, value 1", true, 0x3, 1, 1, 0x3, 0x3, 0},
      {"services, value 5", true, 0x3, 5, 5, 0x3, 0x3, 0},
      {"services, no request", true, kAbsent, 0, 0, 0x3, 0x80000000, 0},
      {"no services, value 1", false, 0x3, 1, 0, 0x3, 0x1, 0},
      {"no services, value absent", false, 0x3, kAbsent, 0, 0x3, 0x1, 0},
      {"no services, value 0", false, 0x3, 0, 0, 0x3, 0x1, 0},
      {"no services, value 5", false, 0x3, 5, 5, 0x3, 0x1, 0},
      {"no services, no request", false, kAbsent, kAbsent, kAbsent, 0x3, 0x80000000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    rig.boards.push_back(mp_test::Board("zel-d2", 1, 0, true));
    Boot();
    port->options().agp.available = c.services;
    StartupAgpAskForAgp(K(), "Device0");
    const std::string key = std::string(kServiceKey) + "Device0";
    K().registry().set_dword(key, "AgpLevel", 2);
    K().registry().set_dword(key, "TestedBusCaps", 0x3);
    if (c.requested != kAbsent) K().registry().set_dword(key, "RequestedBusCaps", c.requested);
    if (c.detected != kAbsent) K().registry().set_dword(key, "AgpGartDetected", c.detected);
    Start();
    Adapter* a = Find(0);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->find_status(), NO_ERROR);
    PHW_DEVICE_EXTENSION e = Ext(a);
    ASSERT_EQ((e->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) != 0, c.services);
    EXPECT_EQ(Dword(*port, a, u"AgpGartDetected"), c.detectedAfter);
    EXPECT_EQ(e->ulTestedBusCaps, c.testedAfter);
    EXPECT_EQ(e->ulRequestedBusCaps, c.requestedAfter);
    EXPECT_EQ(e->ulPendingBusCaps, c.pendingAfter);
    EXPECT_EQ(Dword(*port, a, u"TestedBusCaps"), 0x3u) << "never written by the miniport";
  }
}

// The negotiation with the display driver on a two-function AGP chip that starts with all seven bits
// requested (0xF survives at 2x): the query names the pending bits and marks the request seen; a declined
// answer marks the shared record and changes nothing; an answer without both flag bits is refused; an
// answer that accepts all but AGP use prunes "RequestedBusCaps" in the registry, ends the request, takes
// AGP out of use (bus flag word too) and copies the words to the partner function.
TEST_F(Startup, BusCapsNegotiationPrunesTheRequestAndCopiesItToThePartner) {
  DualChip();
  Boot();
  constexpr const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
  K().registry().set_dword(kKey, "AgpLevel", 2);
  K().registry().set_dword(kKey, "RequestedBusCaps", 0x7F);
  Start();
  Adapter* a = Find(0);
  Adapter* b = Find(1);
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(port->initialize(a));
  ASSERT_TRUE(port->initialize(b));
  PHW_DEVICE_EXTENSION e = Ext(a), partner = Ext(b);
  ASSERT_EQ(e->pPartner, partner);
  ASSERT_EQ(e->ulPendingBusCaps, 0xFu);
  ASSERT_TRUE(e->ulStatusFlags & MP_STATUS_AGP_IN_USE);
  auto set = [&](ULONG flags, ULONG answer, ULONG bits, ULONG* out) {
    MP_BUS_CAPS r{};
    const ULONG words[4] = {sizeof r, flags, answer, bits};
    std::memcpy(&r, words, sizeof words);
    return Request(e, IOCTL_MP_SET_BUS_CAPS, &r, sizeof r, out, sizeof *out);
  };

  MP_BUS_CAPS q{};
  ULONG_PTR info = 0;
  ASSERT_EQ(Request(e, IOCTL_MP_QUERY_BUS_CAPS_REQUEST, nullptr, 0, &q, sizeof q, &info), MP_OK);
  EXPECT_EQ(info, sizeof q);
  EXPECT_EQ(q.ulSize, 96u);
  EXPECT_EQ(q.ulFlags, 3u);
  EXPECT_EQ(q.ulValue, 1u);
  EXPECT_EQ(q.ulBits, 0xFu);
  EXPECT_TRUE(e->pShared->ulFlags & MP_SHARED_BUS_NEGOTIATION_A);

  ULONG out = 0xDEADBEEF;
  EXPECT_EQ(set(1, 0, 0, &out), MP_OK) << "declined";
  EXPECT_TRUE(e->pShared->ulFlags & MP_SHARED_BUS_NEGOTIATION_B);
  EXPECT_EQ(e->ulPendingBusCaps, 0xFu);
  EXPECT_EQ(out, 0xDEADBEEFu);
  EXPECT_EQ(set(2, 1, 0xD, &out), MP_BAD_PARAMETER) << "flag bit 0 missing";
  EXPECT_EQ(e->ulPendingBusCaps, 0xFu);
  EXPECT_EQ(Dword(*port, a, u"RequestedBusCaps"), 0xFu);

  // The library says this chip wants the driver hint while fast writes are off: the hint follows the
  // status the answer leaves.
  e->aulCaps[2] |= 0x100000;
  ASSERT_EQ(e->pShared->ulDriverHint, 0u);
  ASSERT_EQ(set(3, 1, 0xD, &out), MP_OK);
  EXPECT_EQ(out, 2u) << "bit 0x10 was not dropped";
  EXPECT_FALSE(e->ulStatusFlags & MP_STATUS_FAST_WRITE) << "RequestedBusCaps bit 4 is clear";
  EXPECT_EQ(e->ulDriverHint, 2u);
  EXPECT_EQ(partner->ulDriverHint, 2u);
  EXPECT_EQ(e->pShared->ulDriverHint, 2u) << "the display driver reads it there";
  EXPECT_EQ(e->ulRequestedBusCaps, 0xDu);
  EXPECT_EQ(Dword(*port, a, u"RequestedBusCaps"), 0xDu) << "pruned in the registry";
  EXPECT_EQ(e->ulPendingBusCaps, 0u);
  EXPECT_FALSE(e->ulStatusFlags & MP_STATUS_AGP_IN_USE);
  EXPECT_FALSE(e->pShared->ulBusFlags & 0x1) << "the bus flag word no longer says AGP";
  EXPECT_EQ(partner->ulRequestedBusCaps, 0xDu);
  EXPECT_EQ(partner->ulPendingBusCaps, 0u);
  EXPECT_EQ(partner->ulTestedBusCaps, e->ulTestedBusCaps);
  EXPECT_EQ(std::memcmp(&partner->FeatureFlags, &e->FeatureFlags, 4 * sizeof(ULONG)), 0);
  ASSERT_EQ(Request(e, IOCTL_MP_QUERY_BUS_CAPS_REQUEST, nullptr, 0, &q, sizeof q), MP_OK);
  EXPECT_EQ(q.ulValue, 0u);
  EXPECT_EQ(q.ulBits, 0u);
}

// A display driver asks for its feature flags while its chip's bus-capability request is still unseen
// and another chip's display driver has declined one: the request takes AGP out of use first, and the
// flags it answers then no longer offer AGP drawing or the copy path over AGP. Before that they do.
TEST_F(Startup, FeatureFlagsFollowTheBusCapabilitiesTheSameRequestTookAway) {
  rig.boards.push_back(mp_test::Board("zel-s1", 1, 0, true));
  rig.boards.push_back(mp_test::Board("zel-s1", 1, 1, false));
  Boot();
  constexpr const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
  StartupAgpAskForAgp(K(), "Device0", MP_CAP1_AGP_WRITE);
  K().registry().set_dword(kKey, "RequestedBusCaps", 0x7F);
  K().registry().set_dword(kKey, "DisableAGPDFB", 0);
  Start();
  Adapter* a = Find(0);
  Adapter* other = Find(1);
  ASSERT_TRUE(a && other);
  ASSERT_TRUE(port->initialize(a));
  ASSERT_TRUE(port->initialize(other));
  PHW_DEVICE_EXTENSION e = Ext(a);
  ASSERT_NE(e->ulPendingBusCaps, 0u);
  ASSERT_EQ(e->ulStatusFlags & (MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE), MP_STATUS_AGP_IN_USE | MP_STATUS_AGP_WRITE);
  const MP_FEATURE_FLAGS_REQUEST in{MP_DRIVER_OPTION_MMX, 0};
  auto flags = [&] {
    MP_FEATURE_FLAGS out{};
    EXPECT_EQ(Request(e, IOCTL_MP_GET_FEATURE_FLAGS, &in, sizeof in, &out, sizeof out), MP_OK);
    return out;
  };
  EXPECT_FALSE(flags().ulDisable0 & MPF0_DISABLE_AGPDFB) << "AGP drawing offered while AGP is in use";

  // The other chip's display driver declines its request.
  MP_BUS_CAPS declined{};
  const ULONG words[4] = {sizeof declined, 1, 0, 0};
  std::memcpy(&declined, words, sizeof words);
  ULONG answer = 0;
  ASSERT_EQ(Request(Ext(other), IOCTL_MP_SET_BUS_CAPS, &declined, sizeof declined, &answer, sizeof answer), MP_OK);

  const MP_FEATURE_FLAGS out = flags();
  EXPECT_FALSE(e->ulStatusFlags & MP_STATUS_AGP_IN_USE) << "the request took AGP out of use";
  EXPECT_TRUE(out.ulDisable0 & MPF0_DISABLE_AGPDFB);
  EXPECT_TRUE(out.ulDisable0 & MPF0_DISABLE_DMACOPY);
}

// The aperture asked for at find, on a bridge with a 64 MB aperture and 256 MB of memory: "AgpSize" in
// megabytes, rounded up to a power of two; without it a quarter of the memory, at least the allocation
// limit, at most the limit with DisableAGPSizeOverride, at most (1 << n) MB for a "CapabilitiesEx" top
// nibble n; a request the bridge cannot serve is halved until it can; a size with nothing left after the
// 4 MB rounding gives AGP up with every reservation returned. A reservation placed 2 MB past a 4 MB
// boundary is used from the next boundary, with one page committed and none counted; with capability
// dword 2 bit 0x1 a base off a multiple of the size halves the size until it is one.
TEST_F(Startup, AgpApertureFollowsTheSizeOptionAndHalvesToWhatTheBridgeHas) {
  constexpr ULONGLONG kMB = 1ull << 20;
  struct Case {
    const char* what;
    ULONG agpSize;  // 0: no value
    ULONGLONG limit = 256 * kMB;  // the services' allocation limit
    const char* option = nullptr;  // a device value set to `optionValue`
    ULONG optionValue = 0;
    ULONG cap2 = 0;  // capability dword 2 asked for
    ULONGLONG placedAt = ~0ull;  // where the port places the reservation, from the aperture's base
    bool available = true;
    ULONGLONG usable = 0;
    ULONGLONG baseOffset = 0;  // the usable base, from the aperture's base
    ULONG committed = 256;     // the committed-pages field
  };
  const Case cases[] = {
      {"3 MB asks for the next power of two", 3, 256 * kMB, nullptr, 0, 0, ~0ull, true, 8 * kMB},
      {"32 MB as asked", 32, 256 * kMB, nullptr, 0, 0, ~0ull, true, 32 * kMB},
      {"128 MB halves to the bridge's 64 MB", 128, 256 * kMB, nullptr, 0, 0, ~0ull, true, 64 * kMB},
      {"no value: the limit, halved to the bridge's", 0, 256 * kMB, nullptr, 0, 0, ~0ull, true, 64 * kMB},
      {"2 MB leaves nothing past the 4 MB rounding", 2, 256 * kMB, nullptr, 0, 0, ~0ull, false, 0, 0, 0},
      {"limit 32 MB: a quarter of 256 MB", 0, 32 * kMB, nullptr, 0, 0, ~0ull, true, 64 * kMB},
      {"limit 32 MB, DisableAGPSizeOverride: the limit", 0, 32 * kMB, "DisableAGPSizeOverride", 1, 0, ~0ull, true,
       32 * kMB},
      {"CapabilitiesEx nibble 5: at most 32 MB", 0, 256 * kMB, "CapabilitiesEx", 0x50000000, 0, ~0ull, true, 32 * kMB},
      {"placed 2 MB past a boundary: 60 MB from the next", 64, 256 * kMB, nullptr, 0, 0, 2 * kMB, true, 60 * kMB,
       4 * kMB, 0},
      {"capability 2 bit 0x1, placed off 64 MB: halved to 32 MB", 64, 256 * kMB, nullptr, 0, 0x1, 32 * kMB, true,
       32 * kMB, 32 * kMB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Reset();
    options.agp.allocation_limit = c.limit;
    DualChip();
    Boot();
    sim::hw::HostBridge& host = booted->machine->pc().host();
    ASSERT_EQ(host.aperture_size(), 64 * kMB);
    if (c.placedAt != ~0ull) port->options().agp.physical_base = host.aperture_base() + c.placedAt;
    StartupAgpAskForAgp(K(), "Device0", 0, 0, c.cap2);
    constexpr const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
    if (c.agpSize) K().registry().set_dword(kKey, "AgpSize", c.agpSize);
    if (c.option) K().registry().set_dword(kKey, c.option, c.optionValue);
    Start();
    Adapter* a = Find(0);
    ASSERT_NE(a, nullptr);
    PHW_DEVICE_EXTENSION e = Ext(a);
    EXPECT_EQ((e->ulStatusFlags & MP_STATUS_AGP_AVAILABLE) != 0, c.available);
    EXPECT_EQ(e->ullAgpUsableLength, c.usable);
    EXPECT_EQ(e->ulAgpCommittedPages, c.committed);
    EXPECT_EQ(port->agp_reservations(), c.available ? 1u : 0u);
    EXPECT_EQ(port->agp_ledger().refused, 0u) << "a failed attempt frees only what it committed";
    if (c.available) {
      EXPECT_EQ(e->ullAgpApertureBase, host.aperture_base() + c.baseOffset);
    }
  }
}

// A rig file edited between two boots of one machine: the capability overrides it names now reach the
// chip library of each function at the next boot, replacing those of the earlier boot (a bit no longer
// cleared comes back), while values stored under the device key since stay.
TEST_F(Startup, CapabilityOverridesOfAnEditedRigApplyAtTheNextBoot) {
  const auto dir = std::filesystem::temp_directory_path() / ("tessivo-caps-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  constexpr const char* kKey = "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vandrelk\\Device0";
  constexpr ULONG kAlpha = sim::hw::cap::k1PerPixelAlpha, kGen2 = sim::hw::cap::k4EngineGen2;
  struct Boot {
    const char* what;
    ULONG unset1, unset4, set4;  // what the rig clears in words 1 and 4 and sets in word 4
    bool keptDword;              // the DWORD stored after the first boot is there
  } boots[] = {
      {"first boot: the rig clears a bit of word 4", 0, kGen2, 0, false},
      {"edited: it clears a bit of word 1 instead", kAlpha, 0, 0, true},
      {"edited: word 4's bit cleared and set (set wins)", 0, kGen2, kGen2, true},
  };
  // The capability words without any override, from a machine of its own.
  DualChip();
  Start();
  const ULONG base1 = Ext(Find(0))->aulCaps[1], base4 = Ext(Find(0))->aulCaps[4];
  ASSERT_EQ(base1 & kAlpha, kAlpha);
  ASSERT_EQ(base4 & kGen2, kGen2);
  for (const Boot& b : boots) {
    SCOPED_TRACE(b.what);
    Reset();
    DualChip();
    rig.boards[0].unset_caps[1] = b.unset1;
    rig.boards[0].unset_caps[4] = b.unset4;
    rig.boards[0].set_caps[4] = b.set4;
    booted = std::make_unique<mp_test::Rig>(rig, options, nullptr, dir);
    port = booted->port.get();
    ASSERT_EQ(port->start_driver(DriverEntry, "Vandrelk"), STATUS_SUCCESS);
    // The chip library of the first function reads them (the second takes its words from the first).
    Adapter* first = Find(0);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(Ext(first)->aulCaps[1], base1 & ~b.unset1);
    EXPECT_EQ(Ext(first)->aulCaps[4], (base4 & ~b.unset4) | b.set4);
    // Both functions' keys hold what the rig says now.
    for (std::size_t f = 0; f < 2; ++f) {
      Adapter* a = Find(f);
      ASSERT_NE(a, nullptr);
      for (const auto& [name, words] : {std::pair{u"AsicUnSetCaps", rig.boards[0].unset_caps},
                                        std::pair{u"AsicSetCaps", rig.boards[0].set_caps}}) {
        std::vector<UCHAR> stored;
        ASSERT_TRUE(port->registry_get(a, name, &stored)) << "function " << f;
        ASSERT_EQ(stored.size(), sizeof words);
        EXPECT_EQ(std::memcmp(stored.data(), words.data(), sizeof words), 0) << "function " << f;
      }
    }
    EXPECT_EQ(K().registry().get_dword(kKey, "StoredSinceFirstBoot").has_value(), b.keptDword);
    K().registry().set_dword(kKey, "StoredSinceFirstBoot", 1);
  }
  Reset();
  std::filesystem::remove_all(dir);
}
