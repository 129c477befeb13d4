// The assembled PC: placement in a platform, the HAL's bus data, GART translation for the chip's DMA,
// the video BIOS of the VGA owner, interrupts reaching the handler.
#include "hw/pc.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <thread>

#include "hw/engine/card_space.h"
#include "hw/registers.h"
#include "win/hal.h"

namespace sim::hw {
namespace {

// A zero-filled block of fresh host pages, so a frame buffer the test never reads costs no time to fill
// (the heap would hand a freed block back and clear all of it).
class Backing {
 public:
  Backing() = default;
  Backing(const Backing&) = delete;
  Backing& operator=(const Backing&) = delete;
  ~Backing() { release(); }
  void resize(std::size_t n) {
    release();
    void* p = n ? mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0)
                : MAP_FAILED;
    if (p == MAP_FAILED) return;
    p_ = static_cast<std::uint8_t*>(p);
    n_ = n;
  }
  std::size_t size() const { return n_; }
  std::uint8_t* data() { return p_; }
  std::uint8_t& operator[](std::size_t i) { return p_[i]; }

 private:
  void release() {
    if (p_) munmap(p_, n_);
    p_ = nullptr;
    n_ = 0;
  }
  std::uint8_t* p_ = nullptr;
  std::size_t n_ = 0;
};

class FakePlatform : public Platform {
 public:
  std::uint64_t now_ns() override { return now; }
  void add_event_source(nt::EventSource* s) override { sources.push_back(s); }
  void remove_event_source(nt::EventSource* s) override { std::erase(sources, s); }
  void event_source_changed(nt::EventSource* s) override { changed.push_back(s); }
  std::uint64_t allocate_window(std::uint64_t size) override {
    next = (next + size - 1) / size * size;
    std::uint64_t at = next;
    next += size;
    return at;
  }
  std::uint8_t* add_memory(std::uint64_t base, std::uint64_t size, std::uint64_t backing, const std::string&) override {
    auto& m = memory[base];
    m.resize(backing);
    sizes[base] = size;
    return m.data();
  }
  bool add_mmio(std::uint64_t base, std::uint64_t, nt::MmioHandler* h, const std::string&) override {
    mmio[base] = h;
    return true;
  }
  bool move_region(std::uint64_t, std::uint64_t) override { return true; }
  bool claim_ports(std::uint16_t first, std::uint16_t, nt::PortHandler* h) override {
    ports[first] = h;
    return true;
  }
  bool read_physical(std::uint64_t pa, void* buf, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) static_cast<std::uint8_t*>(buf)[i] = ram[pa + i];
    return true;
  }
  bool write_physical(std::uint64_t pa, const void* buf, std::size_t n) override {
    for (std::size_t i = 0; i < n; ++i) ram[pa + i] = static_cast<const std::uint8_t*>(buf)[i];
    return true;
  }
  std::uint64_t now = 0, next = 0xC0000000;
  std::map<std::uint64_t, Backing> memory;
  std::map<std::uint64_t, std::uint64_t> sizes;
  std::map<std::uint64_t, nt::MmioHandler*> mmio;
  std::map<std::uint16_t, nt::PortHandler*> ports;
  std::vector<nt::EventSource*> sources, changed;
  std::map<std::uint64_t, std::uint8_t> ram;
};

class PcTest : public ::testing::Test {
 protected:
  PcTest() : pc(DefaultRig()) { pc.plug_into(platform); }
  FakePlatform platform;
  Pc pc;
};

TEST_F(PcTest, BarsArePlacedAndReachTheChip) {
  ASSERT_EQ(pc.chip_count(), 2u);
  Chip& c = pc.chip(0);
  std::uint64_t regs = c.function(0).bar_base(2), fb = c.function(0).bar_base(0);
  ASSERT_TRUE(platform.mmio.count(regs));
  EXPECT_EQ(platform.mmio[regs], &c);
  EXPECT_EQ(platform.sizes[fb], c.fb_aperture_size());
  EXPECT_EQ(platform.memory[fb].size(), c.memory_size());
  EXPECT_EQ(c.frame_buffer().data(), platform.memory[fb].data());
  // The ROM window shows the built image.
  std::uint64_t rom = c.function(0).bar_base(-1);
  EXPECT_EQ(platform.memory[rom][0], 0x55);
  EXPECT_EQ(platform.memory[rom][1], 0xAA);
  // Ports: configuration mechanism, VGA, each chip's I/O BAR.
  EXPECT_EQ(platform.ports[PciBus::kAddressPort], &pc.pci());
  EXPECT_EQ(platform.ports[Vga::kFirstPort], &pc.vga());
  std::uint16_t io = std::uint16_t(c.function(0).bar_base(1));
  platform.ports[io]->port_write(io, 4, 0xF00);
  EXPECT_EQ(platform.ports[io]->port_read(std::uint16_t(io + 4), 4) & 0xFFFF, kVendorId);
}

// Each chip is one event source (vertical blanks, timer and command processor together); a write that
// brings its next event forward says so, and once unplugged it says nothing more.
TEST_F(PcTest, EachChipIsOneEventSourceUntilUnplugged) {
  ASSERT_EQ(platform.sources, (std::vector<nt::EventSource*>{&pc.chip(0), &pc.chip(1)}));
  EXPECT_EQ(pc.chip(1).next_event_ns(), UINT64_MAX);
  pc.chip(1).write_register(reg::kIntEnable, reg::irq::kController0);
  EXPECT_EQ(platform.changed, std::vector<nt::EventSource*>{&pc.chip(1)});
  EXPECT_LT(pc.chip(1).next_event_ns(), UINT64_MAX);
  pc.chip(1).write_register(reg::kIntEnable, reg::irq::kController0);
  EXPECT_EQ(platform.changed.size(), 1u) << "nothing moved";
  pc.unplug();
  EXPECT_TRUE(platform.sources.empty());
  pc.chip(0).write_register(reg::kIntEnable, reg::irq::kController0);
  EXPECT_EQ(platform.changed.size(), 1u);
}

TEST_F(PcTest, HalBusDataReadsEveryFunction) {
  PCI_COMMON_CONFIG cfg;
  for (std::size_t i = 0; i < pc.chip_count(); ++i) {
    PciLocation at = pc.location(i);
    ASSERT_EQ(HalGetBusData(PCIConfiguration, at.bus, at.slot(), &cfg, sizeof cfg), sizeof cfg);
    EXPECT_EQ(cfg.VendorID, kVendorId);
    EXPECT_EQ(cfg.DeviceID, pc.chip(i).preset().device_id);
    EXPECT_EQ(cfg.BaseClass, 3);
  }
  ULONG id = 0;
  EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, 0, &id, 0, 4), 4u);
  EXPECT_EQ(id, 0x25708086u);
  EXPECT_EQ(HalGetBusDataByOffset(Cmos, 0, 0, &id, 0, 4), 0u);
  EXPECT_EQ(HalGetBusDataByOffset(PCIConfiguration, 0, 0, nullptr, 0, 4), 0u);
  // The keep-alive path writes the host bridge's AGP command through the HAL.
  ULONG cmd = 0x1C00;
  EXPECT_EQ(HalSetBusDataByOffset(PCIConfiguration, 0, 0, &cmd, 0xA0 + 8, 4), 4u);
  EXPECT_EQ(pc.host().peek32(0xA8) & 0x1C00, 0x1C00u);
}

TEST_F(PcTest, GartTranslatesApertureAddressesForTheCopyEngine) {
  std::uint64_t table = 0x100000, page = 0x345000;
  std::uint32_t entry = std::uint32_t(page) | 1;
  platform.write_physical(table + 4 * 2, &entry, 4);  // aperture page 2 -> physical page 0x345000
  ULONG t = ULONG(table), ctl = HostBridge::kGartEnable;
  HalSetBusDataByOffset(PCIConfiguration, 0, 0, &t, HostBridge::kGartTable, 4);
  HalSetBusDataByOffset(PCIConfiguration, 0, 0, &ctl, HostBridge::kGartControl, 4);
  std::uint64_t ap = pc.host().aperture_base();
  ASSERT_NE(ap, 0u);
  EXPECT_EQ(pc.translate_aperture(ap + 2 * 4096 + 12), page + 12);
  EXPECT_FALSE(pc.translate_aperture(ap + 3 * 4096));
  // The copy engine reads through the chip's AGP window on the aperture, so through the GART, and writes
  // into the frame buffer.
  const char msg[] = "via GART";
  platform.write_physical(page + 12, msg, sizeof msg);
  Chip& c = pc.chip(0);
  c.write_register(reg::kAgpLocation, std::uint32_t(((ap + pc.host().aperture_size() - 1) & 0xFFFF0000u) | ap >> 16));
  c.write_register(reg::kAgpBase, std::uint32_t(ap));
  c.write_register(reg::kCopySource, std::uint32_t(ap + 2 * 4096 + 12));
  c.write_register(reg::kCopyDest, 0x9000);
  c.write_register(reg::kCopyLength, sizeof msg | 0xC0000000u);
  char out[sizeof msg] = {};
  std::memcpy(out, c.frame_buffer().data() + 0x9000, sizeof out);
  EXPECT_STREQ(out, msg);
  // The bus engines never reach register ranges: behind the AGP window, the chip's own registers (the
  // keep-alive transfer's target) take nothing.
  c.write_register(reg::kAgpBase, std::uint32_t(c.function(0).bar_base(2)));
  c.write_register(reg::kCopyDest, std::uint32_t(ap + 0xF00));
  c.write_register(reg::kCopyLength, 4 | 0xC8000000u);
  EXPECT_EQ(c.read_register(reg::kChipId) & 0xFFFF, kVendorId);
  EXPECT_FALSE(pc.dma_is_memory(c.function(0).bar_base(2) + 0xF00, 4));
}

TEST_F(PcTest, BusMasterWritesReachRegistersWhereverTheirBarsAre) {
  Chip& c = pc.chip(0);
  ASSERT_GT(c.function_count(), 1u);
  auto put = [&](std::uint64_t pa, std::vector<std::uint8_t> bytes) { return pc.dma_write(pa, bytes.data(), bytes.size()); };
  constexpr std::uint32_t kScratch = 137;
  // A write that ends in part of a dword writes those bytes too.
  std::uint64_t regs = c.function(0).bar_base(2);
  ASSERT_TRUE(put(regs + 4 * kScratch, {0x11, 0x22, 0x33, 0x44, 0x55, 0x66}));
  EXPECT_EQ(c.peek(kScratch), 0x44332211u);
  EXPECT_EQ(c.peek(kScratch + 1) & 0xFFFF, 0x6655u);
  // Function 1's view of the registers.
  ASSERT_TRUE(put(c.function(1).bar_base(2) + 4 * kScratch, {1, 0, 0, 0}));
  EXPECT_EQ(c.peek(kScratch), 1u);
  // After the system moves the register BAR, the new address reaches the chip and the old one does not.
  std::uint64_t moved = regs + 0x100000;
  c.function(0).config_write(pcicfg::kBar0 + 8, 4, std::uint32_t(moved));
  ASSERT_EQ(c.function(0).bar_base(2), moved);
  ASSERT_TRUE(put(moved + 4 * kScratch, {2, 0, 0, 0}));
  EXPECT_EQ(c.peek(kScratch), 2u);
  ASSERT_TRUE(put(regs + 4 * kScratch, {3, 0, 0, 0}));
  EXPECT_EQ(c.peek(kScratch), 2u);
}

TEST_F(PcTest, VideoBiosAnswersOnTheVgaOwnerFromItsMonitors) {
  ASSERT_NE(pc.bios(), nullptr);
  EXPECT_EQ(pc.vga_owner(), &pc.chip(0));
  struct {
    std::uint32_t ax, bx, cx;
    bool known;
    std::uint32_t ah;
  } cases[] = {
      {0xA084, 0x0000, 0, true, 0}, {0xA084, 0x0100, 0x0A, true, 0}, {0xA085, 0x0800, 0, true, 0},
      {0xA08F, 0x8300, 0, true, 0}, {0xA08B, 0x9000, 0, true, 0},    {0xA08B, 0x7700, 0, false, 1},
  };
  for (const auto& c : cases) {
    BiosRegisters r{.eax = c.ax, .ebx = c.bx, .ecx = c.cx};
    EXPECT_EQ(pc.bios()->int10(r), c.known) << std::hex << c.ax << " " << c.bx;
    EXPECT_EQ((r.eax >> 8) & 0xFF, c.ah) << std::hex << c.ax << " " << c.bx;
  }
  BiosRegisters q{.eax = 0xA084};
  pc.bios()->int10(q);
  EXPECT_EQ((q.ebx >> 8) & 0xFF, 0x02u | 0x08u);  // CRT and DFP of the default rig
  EXPECT_EQ(pc.bios()->active_displays(), 0x0Au);
  BiosRegisters vesa{.eax = 0x4F10, .ebx = 0x0081};
  EXPECT_TRUE(pc.bios()->int10(vesa));
  EXPECT_EQ(vesa.eax & 0xFFFF, 0x004Fu);
}

// The display power calls drive the CRT's syncs (register 21: 0x100 no horizontal sync, 0x200 no
// vertical sync); the VESA form takes BL 1 (bit 7 a flag) and the state in BH, 0xA08E the state in CL and
// the displays in CH (the CRT is 0x2 on this legacy ROM: a call for the DFP alone leaves the CRT).
TEST_F(PcTest, VideoBiosPowerCallsDriveTheCrtsSyncs) {
  VideoBios& bios = *pc.bios();
  struct {
    std::uint32_t ax, bx, cx;
    std::uint32_t syncs, power;
  } cases[] = {
      {0x4F10, 0x0181, 0, 0x100, 1}, {0x4F10, 0x0281, 0, 0x200, 2}, {0x4F10, 0x0481, 0, 0x300, 4},
      {0x4F10, 0x0081, 0, 0, 0},     {0xA08E, 0, 0x0282, 0x100, 1}, {0xA08E, 0, 0x0283, 0x200, 2},
      {0xA08E, 0, 0x0880, 0x200, 2}, {0xA08E, 0, 0x0280, 0x300, 4}, {0xA08E, 0, 0x0281, 0, 0},
  };
  Chip& c = pc.chip(0);
  c.write_register(reg::kCrtcExtCntl, c.peek(reg::kCrtcExtCntl) | 0x8000);
  for (const auto& k : cases) {
    BiosRegisters r{.eax = k.ax, .ebx = k.bx, .ecx = k.cx};
    EXPECT_TRUE(bios.int10(r));
    EXPECT_EQ(c.peek(reg::kCrtcExtCntl) & 0x300, k.syncs) << std::hex << k.ax << " " << k.bx << " " << k.cx;
    EXPECT_EQ(c.peek(reg::kCrtcExtCntl) & 0x8000, 0x8000u) << "the other bits stay";
    EXPECT_EQ(bios.crt_power(), k.power);
  }
  BiosRegisters caps{.eax = 0x4F10, .ebx = 0};
  bios.int10(caps);
  EXPECT_EQ(caps.eax & 0xFFFF, 0x004Fu);
  EXPECT_EQ((caps.ebx >> 8) & 0xFF, 0x07u) << "standby, suspend and off";
  BiosRegisters bad{.eax = 0x4F10, .ebx = 0x0301};
  bios.int10(bad);
  EXPECT_EQ(bad.eax & 0xFFFF, 0x014Fu) << "no state 3";
}

// What the drivers tell the BIOS is kept; its display configuration answers the displays asked that are
// connected (the default rig's board0: CRT 0x2 and DFP 0x8), the others connected on the second controller.
TEST_F(PcTest, VideoBiosKeepsWhatItIsToldAndAnswersItsDisplayConfiguration) {
  VideoBios& bios = *pc.bios();
  struct {
    std::uint32_t ax, bx, cx;
  } told[] = {{0xA08B, 0x8100, 1}, {0xA082, 0x0307, 1}, {0xA08F, 0x1405, 0}};
  for (const auto& t : told) {
    BiosRegisters r{.eax = t.ax, .ebx = t.bx, .ecx = t.cx};
    EXPECT_TRUE(bios.int10(r));
    EXPECT_EQ((r.eax >> 8) & 0xFF, 0u) << std::hex << t.ax;
  }
  EXPECT_EQ(bios.expansion(), 1u);
  EXPECT_EQ(bios.aspect(), 1u);
  EXPECT_EQ(bios.display_field(), 5u);
  struct {
    std::uint32_t bx, ebx, second;
  } asked[] = {{0x8902, 0x02, 0x08}, {0x890B, 0x0A, 0}, {0x8901, 0, 0x0A}, {0x8808, 0x08, 0xFF}, {0x080A, 0x0A, 0xFF}};
  for (const auto& a : asked) {
    BiosRegisters r{.eax = 0xA08F, .ebx = a.bx, .ecx = 0xFF01};
    EXPECT_TRUE(bios.int10(r));
    EXPECT_EQ((r.eax >> 8) & 0xFF, 0u);
    EXPECT_EQ(r.ebx & 0xFFFF, a.ebx) << std::hex << a.bx;
    EXPECT_EQ((r.ecx >> 8) & 0xFF, a.second) << std::hex << a.bx << " (0xFF: left as it was)";
  }
}

// A test can make calls fail (the next n of a function, or of one sub-function) and can have the BIOS
// hold the chip's I2C engine (bit 9 of scratch register 10).
TEST_F(PcTest, VideoBiosCallsCanBeMadeToFailAndTheBiosCanHoldTheI2cEngine) {
  VideoBios& bios = *pc.bios();
  bios.fail_calls(0xA08F, 0x89, 2);
  bios.fail_calls(0x4F10, -1, 1);
  auto ah = [&](std::uint32_t ax, std::uint32_t bx) {
    BiosRegisters r{.eax = ax, .ebx = bx};
    EXPECT_TRUE(bios.int10(r));
    return ax == 0x4F10 ? (r.eax & 0xFFFF) : (r.eax >> 8) & 0xFF;
  };
  EXPECT_EQ(ah(0xA08F, 0x8802), 0u) << "another sub-function";
  EXPECT_EQ(ah(0xA08F, 0x8902), 1u);
  EXPECT_EQ(ah(0xA08F, 0x8902), 1u);
  EXPECT_EQ(ah(0xA08F, 0x8902), 0u) << "two failures asked";
  EXPECT_EQ(ah(0x4F10, 0x0081), 0x014Fu);
  EXPECT_EQ(ah(0x4F10, 0x0081), 0x004Fu);
  Chip& c = pc.chip(0);
  c.write_register(reg::kScratch10, 0x11);
  bios.hold_i2c_engine(true);
  EXPECT_EQ(c.peek(reg::kScratch10), 0x211u);
  bios.hold_i2c_engine(false);
  EXPECT_EQ(c.peek(reg::kScratch10), 0x11u);
}

// Both heads' drivers may call the video BIOS at once; it answers one call at a time.
TEST_F(PcTest, VideoBiosServesConcurrentCallersOneAtATime) {
  VideoBios& bios = *pc.bios();
  unsigned before = bios.calls();
  constexpr unsigned kCalls = 20000;
  auto caller = [&](std::uint32_t displays) {
    for (unsigned i = 0; i < kCalls; ++i) {
      BiosRegisters set{.eax = 0xA08B, .ebx = 0x8000, .ecx = displays};
      bios.int10(set);
      BiosRegisters get{.eax = 0xA08F, .ebx = 0x0A00};
      bios.int10(get);
      std::uint32_t seen = get.ecx & 0xFF;
      if (seen != 0x02 && seen != 0x08) ADD_FAILURE() << "display status " << seen;
    }
  };
  std::thread a(caller, 0x02), b(caller, 0x08);
  a.join();
  b.join();
  EXPECT_EQ(bios.calls() - before, 4 * kCalls);
}

TEST_F(PcTest, InterruptLinesReachTheHandler) {
  std::vector<std::string> seen;
  pc.set_interrupt_handler([&](Chip& c) { seen.push_back(c.name()); });
  pc.chip(1).write_register(reg::kIntEnable, reg::irq::kTimestamp);
  pc.chip(1).raise_status(reg::irq::kTimestamp);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "board1");
}

// The firmware's rate for the card in the AGP slot: the rig's when both ends offer it, else the fastest
// they share in one signalling mode; none when the modes differ or nothing is shared.
TEST(AgpFirmware, TakesARateBothEndsOffer) {
  constexpr std::uint32_t k2 = 0x0, k3 = 0x8;
  struct Case {
    const char* what;
    std::uint32_t bridge, chip;
    unsigned rate;
    std::uint32_t code;
  } cases[] = {
      {"AGP 2.0, fastest shared", k2 | 0x7, k2 | 0x7, 0, 4},       {"AGP 2.0, the chip has 1x and 2x", k2 | 0x7, k2 | 0x3, 0, 2},
      {"AGP 2.0, the rig's 2x", k2 | 0x7, k2 | 0x7, 2, 2},         {"AGP 2.0, 8x does not exist", k2 | 0x7, k2 | 0x7, 8, 0},
      {"AGP 3.0, 8x is code 2", k3 | 0x3, k3 | 0x3, 0, 2},         {"AGP 3.0, the rig's 4x is code 1", k3 | 0x3, k3 | 0x3, 4, 1},
      {"AGP 3.0 bridge, AGP 2.0 card", k3 | 0x3, k2 | 0x7, 0, 0},  {"nothing shared", k2 | 0x4, k2 | 0x3, 0, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(AgpFirmwareCode(c.bridge, c.chip, c.rate), c.code) << c.what;
}

// The default rig's board in the AGP slot comes up with AGP on at 4x at both ends (the bridge's request
// depth in the card's command, sideband on); its AGP capability then refuses an enable without a rate, at
// either end, while a rate with the enable is kept.
TEST_F(PcTest, FirmwareTurnsAgpOnAndTheCommandsRefuseAnEnableWithoutARate) {
  const unsigned bcap = pc.host().agp_offset(), ccap = ChipFunction::kAgpCap;
  ASSERT_NE(bcap, 0u);
  ChipFunction& card = pc.chip(0).function(0);
  EXPECT_EQ(pc.host().peek32(bcap + 8), 0x304u);
  EXPECT_EQ(card.peek32(ccap + 8), (pc.host().peek32(bcap + 4) & 0xFF000000u) | 0x304u);
  EXPECT_EQ(pc.chip(1).function(0).peek32(ccap + 8), 0u) << "the PCI board has no AGP command";
  struct End {
    const char* what;
    PciFunction& f;
    unsigned cap;
  } ends[] = {{"host bridge", pc.host(), bcap}, {"card", card, ccap}};
  for (const End& e : ends) {
    e.f.config_write(e.cap + 8, 4, 0x100);
    EXPECT_EQ(e.f.config_read(e.cap + 8, 4) & 0x107, 0u) << e.what;
    e.f.config_write(e.cap + 8, 4, 0x102);
    EXPECT_EQ(e.f.config_read(e.cap + 8, 4) & 0x107, 0x102u) << e.what;
  }
}

// The VGA's memory moves into the platform's memory at 0xA0000 when the PC is plugged in, with what was
// written to it before.
TEST(PcVga, MemoryWrittenBeforeThePcIsPluggedInIsKept) {
  FakePlatform platform;
  Pc pc(DefaultRig());
  pc.vga().memory()[0x18000] = 0x41;  // a character of the text screen at 0xB8000
  pc.plug_into(platform);
  ASSERT_EQ(platform.memory[Vga::kMemoryBase].size(), Vga::kMemorySize);
  EXPECT_EQ(platform.memory[Vga::kMemoryBase][0x18000], 0x41);
  EXPECT_EQ(pc.vga().memory().data(), platform.memory[Vga::kMemoryBase].data());
}

TEST(PcOne, OnlyOnePcPerProcess) {
  Pc a(DefaultRig());
  EXPECT_THROW(Pc b(DefaultRig()), std::logic_error);
  EXPECT_EQ(Pc::current(), &a);
}

}  // namespace
}  // namespace sim::hw
